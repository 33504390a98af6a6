'use strict';
// The tests' handle on the platform stand-ins, through the control module that shares the
// stand-in library with the addons in this process.
const native = require(process.env.MORVI_SIM_CONTROL_NODE);

function call(command, args = {}) {
  return JSON.parse(native.call(command, JSON.stringify(args)));
}

const statusBar = {
  setWindows: (windows) => call('statusBar.setWindows', { windows }),
  describe: () => call('statusBar.describe'),
  // `id` is a view's identifier or its class name.
  setFrame: (id, frame) => call('statusBar.setFrame', { id, frame }),
  remove: (id) => call('statusBar.remove', { id }),
  hitTest: (window, point) => call('statusBar.hitTest', { window, point }),
};

const notifications = {
  reset: () => call('notifications.reset'),
  setBundleIdentifier: (id) => call('notifications.setBundleIdentifier', { id }),
  setSettings: (s) => call('notifications.setSettings', s),
  settings: () => call('notifications.settings'),
  setTiming: (t) => call('notifications.setTiming', t),
  setDecision: (decision, description = null) => call('notifications.setDecision', { decision, description }),
  answerHeld: () => call('notifications.answerHeld'),
  held: () => call('notifications.held'),
  drain: () => call('notifications.drain'),
  counts: () => call('notifications.counts'),
};

module.exports = { statusBar, notifications };
