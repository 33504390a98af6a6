'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { once } = require('node:events');
const { notifications: sim } = require('../../test-support/sim.js');

const ADDON = process.env.ALERT_PERMISSION_NODE;
const FAULTY = process.env.ALERT_PERMISSION_TSFN_FAULT_NODE;
const permission = require(ADDON);

const NOT_DETERMINED = 0, DENIED = 1, AUTHORIZED = 2, PROVISIONAL = 3, EPHEMERAL = 4;
const NOT_SUPPORTED = 0, DISABLED = 1, ENABLED = 2;
const NONE = 0, BANNER = 1, ALERT = 2;

function settings(authorizationStatus, alertSetting, alertStyle) {
  return { authorizationStatus, alertSetting, alertStyle };
}

// Watches a promise so a test can tell whether it has settled yet.
function watch(promise) {
  const state = { settled: false };
  state.done = promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error) => Object.assign(state, { settled: true, error }));
  return state;
}

// Lets queued callbacks and thread-safe calls run.
async function turns(n = 5) {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
}

test.beforeEach(() => {
  sim.reset();
  sim.setBundleIdentifier('com.example.desktop-host');
});

test('the module exports read and request, and the library nothing else', () => {
  assert.deepEqual(Object.keys(permission).sort(), ['read', 'request']);
  const symbols = execFileSync('nm', ['-D', '--defined-only', ADDON], { encoding: 'utf8' })
    .split('\n').filter(Boolean).map((line) => line.split(' ').at(-1)).sort();
  assert.deepEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('without a bundle identifier both resolve "unknown" and the platform is not asked', async () => {
  sim.setBundleIdentifier(null);
  sim.setTiming({ settings: 'never', request: 'never' });
  assert.equal(await permission.read(), 'unknown');
  assert.equal(await permission.request(), 'unknown');
  assert.deepEqual(sim.counts(), { settingsQueries: 0, authorizationRequests: 0, lastOptions: 0, completionsRun: 0 });
});

test('read answers the word of the current settings', async (t) => {
  const cases = [
    ['not determined', settings(NOT_DETERMINED, ENABLED, BANNER), 'not-determined'],
    ['denied', settings(DENIED, ENABLED, BANNER), 'denied'],
    ['authorised with banners', settings(AUTHORIZED, ENABLED, BANNER), 'granted'],
    ['provisional with banners', settings(PROVISIONAL, ENABLED, BANNER), 'granted'],
    ['ephemeral with alerts', settings(EPHEMERAL, ENABLED, ALERT), 'granted'],
    ['authorised, alert style none', settings(AUTHORIZED, ENABLED, NONE), 'alerts-off'],
    ['authorised, alerts disabled', settings(AUTHORIZED, DISABLED, BANNER), 'alerts-off'],
    ['authorised, alerts not supported', settings(AUTHORIZED, NOT_SUPPORTED, BANNER), 'alerts-off'],
  ];
  for (const [name, s, word] of cases) {
    await t.test(name, async () => {
      sim.setSettings(s);
      assert.equal(await permission.read('ignored', 1), word);
    });
  }
  await t.test('read never asks for authorisation', () => {
    assert.equal(sim.counts().authorizationRequests, 0);
  });
});

test('request asks with badge, sound and alert and answers the settings read afterwards', async (t) => {
  const cases = [
    ['the person allows', settings(NOT_DETERMINED, NOT_SUPPORTED, NONE), 'allow', 'granted'],
    ['the person declines', settings(NOT_DETERMINED, NOT_SUPPORTED, NONE), 'deny', 'denied'],
    ['already authorised with alerts off', settings(AUTHORIZED, DISABLED, BANNER), 'allow', 'alerts-off'],
    ['already denied', settings(DENIED, NOT_SUPPORTED, NONE), 'allow', 'denied'],
  ];
  for (const [name, s, decision, word] of cases) {
    await t.test(name, async () => {
      sim.reset();
      sim.setBundleIdentifier('com.example.desktop-host');
      sim.setSettings(s);
      sim.setDecision(decision);
      assert.equal(await permission.request(), word);
      const counts = sim.counts();
      assert.equal(counts.authorizationRequests, 1);
      assert.equal(counts.lastOptions, 7);
      assert.equal(counts.settingsQueries, 1);
    });
  }
});

test('a failing request rejects with the platform\'s description', async (t) => {
  const cases = [
    ['with a description', 'Notifications are not allowed for this application', 'Notifications are not allowed for this application'],
    ['without one', null, ''],
  ];
  for (const [name, description, message] of cases) {
    await t.test(name, async () => {
      sim.setDecision('fail', description);
      await assert.rejects(permission.request(), (err) => {
        assert.equal(Object.getPrototypeOf(err), Error.prototype);
        assert.equal(err.message, message);
        assert.equal(err.code, undefined);
        return true;
      });
      assert.equal(sim.counts().settingsQueries, 0, 'no settings read after a failure');
    });
  }
});

test('answers that come later settle each call once', async () => {
  sim.setTiming({ settings: 'later' });
  sim.setSettings(settings(AUTHORIZED, ENABLED, BANNER));
  const reads = [permission.read(), permission.read(), permission.read()].map(watch);
  assert.equal(new Set(reads.map((r) => r.done)).size, 3);
  await turns();
  assert.equal(sim.held(), 3);
  assert.ok(reads.every((r) => !r.settled), 'nothing settles before the platform answers');

  // The answer reflects the settings when the platform makes it.
  sim.setSettings(settings(AUTHORIZED, ENABLED, NONE));
  assert.equal(sim.answerHeld(), 3);
  await Promise.all(reads.map((r) => r.done));
  assert.deepEqual(reads.map((r) => r.value), ['alerts-off', 'alerts-off', 'alerts-off']);
});

test('a request answered later resolves with the person\'s decision', async () => {
  sim.setTiming({ request: 'later' });
  sim.setDecision('deny');
  const pending = watch(permission.request());
  await turns();
  assert.equal(pending.settled, false);
  sim.answerHeld();
  await pending.done;
  assert.equal(pending.value, 'denied');
});

test('when the host refuses the thread-safe function, the promise rejects at once', async () => {
  const faulty = require(FAULTY);
  for (const call of [faulty.read, faulty.request]) {
    await assert.rejects(call(), (err) => {
      assert.equal(Object.getPrototypeOf(err), Error.prototype);
      assert.match(err.message, /alert-permission could not set up/);
      return true;
    });
  }
  assert.equal(sim.counts().settingsQueries, 0, 'the platform is not asked');
  assert.equal(sim.counts().authorizationRequests, 0);
  sim.setBundleIdentifier(null);
  assert.equal(await faulty.read(), 'unknown');
});

// A worker that loads the addon, starts a request and reports that it is waiting.
const WORKER = `
const { parentPort, workerData } = require('node:worker_threads');
const permission = require(workerData.addon);
permission[workerData.call]().then(
  (word) => parentPort.postMessage({ settled: word }),
  (err) => parentPort.postMessage({ rejected: err.message }));
parentPort.postMessage('waiting');
if (workerData.exitItself) parentPort.once('message', () => process.exit(0));
if (workerData.block) Atomics.wait(new Int32Array(workerData.block), 0, 0);
`;

async function startWaiting(call, exitItself, block) {
  const worker = new Worker(WORKER, { eval: true, workerData: { addon: ADDON, call, exitItself, block } });
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  const [first] = await once(worker, 'message');
  assert.equal(first, 'waiting');
  return { worker, messages };
}

test('a worker that ends with a request pending exits cleanly', async (t) => {
  await t.test('terminated while the platform has not answered; the late answer is dropped', async () => {
    sim.setTiming({ request: 'later' });
    const { worker, messages } = await startWaiting('request', false);
    assert.equal(sim.held(), 1);
    await worker.terminate();
    assert.equal(sim.answerHeld(), 1);
    sim.drain();
    sim.drain();
    await turns();
    // The request's completion and the settings read it starts both ran, into a closed hand-over.
    assert.equal(sim.counts().completionsRun, 2);
    assert.deepEqual(messages, ['waiting']);
  });

  await t.test('ending itself while a read is never answered', async () => {
    sim.setTiming({ settings: 'never' });
    const { worker, messages } = await startWaiting('read', true);
    worker.postMessage('exit');
    const [code] = await once(worker, 'exit');
    assert.equal(code, 0);
    assert.deepEqual(messages, ['waiting']);
  });

  await t.test('ended with a failure still to come', async () => {
    sim.setTiming({ request: 'later' });
    sim.setDecision('fail', 'too late');
    const { worker, messages } = await startWaiting('request', true);
    worker.postMessage('exit');
    const [code] = await once(worker, 'exit');
    assert.equal(code, 0);
    sim.answerHeld();
    sim.drain();
    await turns();
    assert.deepEqual(messages, ['waiting']);
  });

  await t.test('terminated with the answer queued but not yet delivered', async () => {
    sim.setTiming({ request: 'later' });
    const block = new SharedArrayBuffer(4);
    const { worker, messages } = await startWaiting('request', false, block);
    // The worker's thread is blocked, so the answer waits in the hand-over queue until teardown.
    sim.answerHeld();
    sim.drain();
    sim.drain();
    await worker.terminate();
    await turns();
    assert.deepEqual(messages, ['waiting']);
  });

  await t.test('the addon still serves this thread afterwards', async () => {
    sim.setSettings(settings(AUTHORIZED, ENABLED, BANNER));
    assert.equal(await permission.read(), 'granted');
  });
});
