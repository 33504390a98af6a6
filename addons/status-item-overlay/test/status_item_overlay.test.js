'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { png } = require('../../test-support/png.js');
const { statusBar } = require('../../test-support/sim.js');

const ADDON = process.env.STATUS_ITEM_OVERLAY_NODE;
const overlay = require(ADDON);

const MISSING = 'attach expects the 1x and 2x PNG buffers';
const UNDECODABLE = 'attach expects decodable PNG buffers';

const RED1X = png(18, 18, [255, 0, 0, 255]);
const RED2X = png(36, 36, [255, 0, 0, 255]);
const BLUE1X = png(16, 16, [0, 0, 255, 255]);
const BLUE2X = png(32, 32, [0, 0, 255, 255]);

// A status-bar window holding the host's tray button, as the host framework builds it.
function hostTray({ windowClass = 'NSStatusBarWindow', buttonKind = 'statusBarButton', buttonClass,
  itemView = 'StatusItemView', button = [0, 0, 24, 22] } = {}) {
  const subviews = itemView
    ? [{ className: itemView, id: 'item', frame: [0, 0, button[2], button[3]], autoresizingMask: 18 }]
    : [];
  return {
    className: windowClass,
    frame: [1000, 0, button[2], button[3]],
    content: {
      id: 'content',
      subviews: [{ kind: buttonKind, className: buttonClass, id: 'button', frame: button, subviews }],
    },
  };
}

function findView(view, id) {
  if (!view) return null;
  if (view.id === id) return view;
  for (const sub of view.subviews) {
    const found = findView(sub, id);
    if (found) return found;
  }
  return null;
}

function button() {
  for (const w of statusBar.describe()) {
    const found = findView(w.content, 'button');
    if (found) return found;
  }
  return null;
}

function overlaysOf(b) {
  return b.subviews.filter((v) => v.className === 'LumoStatusItemOverlay');
}

function throwsType(fn, message) {
  assert.throws(fn, (err) => {
    assert.ok(err instanceof TypeError, `expected a TypeError, got ${err}`);
    assert.equal(err.message, message);
    assert.equal(err.code, undefined);
    return true;
  });
}

test.beforeEach(() => statusBar.setWindows([hostTray()]));

test('the module exports attach and clear, and the library nothing else', () => {
  assert.deepEqual(Object.keys(overlay).sort(), ['attach', 'clear']);
  const symbols = execFileSync('nm', ['-D', '--defined-only', '-C', ADDON], { encoding: 'utf8' })
    .split('\n').filter(Boolean).map((line) => line.split(' ').slice(2).join(' '));
  for (const s of symbols) {
    assert.ok(['napi_register_module_v1', 'node_api_module_get_api_version_v1'].includes(s) ||
      s.includes('LumoStatusItemOverlay'), `unexpected export ${s}`);
  }
});

test('attach lays a click-through overlay of the images over the button', () => {
  const before = statusBar.hitTest(0, [12, 11]);
  assert.equal(overlay.attach(RED1X, RED2X), true);

  const b = button();
  const o = b.subviews.at(-1);
  assert.equal(o.className, 'LumoStatusItemOverlay', 'added above all of the button\'s subviews');
  assert.deepEqual(overlaysOf(b).length, 1);
  assert.deepEqual(o.frame, [0, 0, 24, 22]);
  assert.equal(o.autoresizingMask, 18);
  assert.equal(o.imageScaling, 2);
  assert.equal(o.imageAlignment, 0);
  assert.equal(o.accessibilityElement, false);
  // 18x18 points from the 1x pixels; the 2x pixels drawn into the same points, centred, unscaled.
  assert.deepEqual(o.image.size, [18, 18]);
  assert.deepEqual(o.image.representations.map((r) => [r.pixelsWide, r.pixelsHigh, ...r.size]),
    [[18, 18, 18, 18], [36, 36, 18, 18]]);
  assert.deepEqual(o.image.representations[0].firstPixel, [255, 0, 0, 255]);
  assert.deepEqual(o.imageRect, [3, 2, 18, 18]);

  // Clicks go where they went without the overlay.
  assert.deepEqual(statusBar.hitTest(0, [12, 11]), before);
  assert.equal(before.id, 'item');
});

test('a second attach reuses the overlay, follows the button and shows the new image', () => {
  assert.equal(overlay.attach(RED1X, RED2X), true);
  statusBar.setFrame('button', [0, 0, 30, 22]);
  assert.deepEqual(overlaysOf(button())[0].frame, [0, 0, 30, 22], 'width and height follow the button');

  statusBar.setFrame('button', [0, 0, 28, 20]);
  statusBar.setFrame('LumoStatusItemOverlay', [2, 2, 5, 5]);
  assert.equal(overlay.attach(BLUE1X, BLUE2X), true);
  const overlays = overlaysOf(button());
  assert.equal(overlays.length, 1);
  assert.deepEqual(overlays[0].frame, [0, 0, 28, 20]);
  assert.deepEqual(overlays[0].image.size, [16, 16]);
  assert.deepEqual(overlays[0].image.representations[0].firstPixel, [0, 0, 255, 255]);
});

test('fewer than two arguments throw and change nothing, with or without a button', () => {
  assert.equal(overlay.attach(RED1X, RED2X), true);
  const arranged = statusBar.describe();
  throwsType(() => overlay.attach(), MISSING);
  throwsType(() => overlay.attach(RED1X), MISSING);
  assert.deepEqual(statusBar.describe(), arranged);

  statusBar.setWindows([]);
  throwsType(() => overlay.attach('not a buffer'), MISSING);
});

test('arguments that do not decode remove the overlay and throw', async (t) => {
  const truncated = RED1X.subarray(0, RED1X.length - 20);
  const cases = [
    ['a string second', RED1X, 'x'],
    ['a string first', 'x', RED2X],
    ['a number', RED1X, 42],
    ['an empty buffer', RED1X, Buffer.alloc(0)],
    ['bytes that are no image', Buffer.from('not a png at all'), RED2X],
    ['a truncated image', RED1X, truncated],
    ['undefined', undefined, RED2X],
  ];
  for (const [name, a, b] of cases) {
    await t.test(name, () => {
      statusBar.setWindows([hostTray()]);
      assert.equal(overlay.attach(RED1X, RED2X), true);
      throwsType(() => overlay.attach(a, b), UNDECODABLE);
      assert.deepEqual(overlaysOf(button()), []);
      assert.equal(findView(button(), 'item').className, 'StatusItemView', 'the host\'s view stays');
    });
  }
});

test('only the host\'s button in a status-bar window is found', async (t) => {
  const cases = [
    ['no windows', [], false],
    ['a window of another class', [hostTray({ windowClass: 'NSWindow' })], false],
    ['a status button without the tray view', [hostTray({ itemView: null })], false],
    ['a tray view of another class', [hostTray({ itemView: 'NSImageView' })], false],
    ['a plain view named like a status button', [hostTray({ buttonKind: 'view', buttonClass: 'NSStatusBarButton' })], false],
    ['a subclass of the status button', [hostTray({ buttonClass: 'HostStatusBarButton' })], true],
    ['another status item first', [hostTray({ itemView: null }), hostTray()], true],
  ];
  for (const [name, windows, found] of cases) {
    await t.test(name, () => {
      statusBar.setWindows(windows);
      assert.equal(overlay.attach(RED1X, RED2X), found);
      if (found) {
        assert.equal(overlaysOf(statusBar.describe()[windows.length - 1].content.subviews[0]).length, 1);
      } else {
        assert.equal(JSON.stringify(statusBar.describe()).includes('LumoStatusItemOverlay'), false);
      }
    });
  }
  await t.test('without a button the buffers are not looked at', () => {
    statusBar.setWindows([]);
    assert.equal(overlay.attach('a', 'b'), false);
  });
  await t.test('a button that went away', () => {
    statusBar.setWindows([hostTray()]);
    statusBar.remove('button');
    assert.equal(overlay.attach(RED1X, RED2X), false);
  });
});

test('clear removes the overlay and leaves the button as it was', () => {
  const bare = statusBar.describe();
  assert.equal(overlay.attach(RED1X, RED2X), true);
  assert.equal(overlay.clear('ignored'), undefined);
  assert.deepEqual(statusBar.describe(), bare);
  assert.equal(overlay.clear(), undefined, 'nothing to remove');
  assert.deepEqual(statusBar.describe(), bare);

  statusBar.setWindows([]);
  assert.equal(overlay.clear(), undefined, 'no tray');
});

test('attach works again after clear', () => {
  assert.equal(overlay.attach(RED1X, RED2X), true);
  overlay.clear();
  assert.equal(overlay.attach(BLUE1X, BLUE2X, 'extra'), true);
  assert.equal(overlaysOf(button()).length, 1);
});
