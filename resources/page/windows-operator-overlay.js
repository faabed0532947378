// The indicator's page. The core configures it while the operator works:
// {target: the application's title, port and token of the local bridge}.
// The bridge details are kept for the indicator's own controls and never
// shown.
let bridge = null;

window.configureWindowsOperatorIndicator = function configure(config) {
  if (!config || typeof config !== 'object') return;
  const target = document.getElementById('target');
  if (target && typeof config.target === 'string') target.textContent = config.target;
  if (typeof config.port === 'number' && typeof config.token === 'string') {
    bridge = { port: config.port, token: config.token };
  }
};
