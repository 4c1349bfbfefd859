// Stand-in for the engine's settings page: shows the native information, sends the settings
// operations to the native side and counts the pushes it receives, so tests can drive it.
(function () {
  const status = document.getElementById('status');
  const native = document.getElementById('native');
  const ports = document.getElementById('ports');
  const showGreeting = document.getElementById('showGreeting');
  const outputScreen = document.getElementById('outputScreen');

  const settings = {
    pushes: 0,
    tab: new URLSearchParams(location.search).get('tab'),
    // Posts one operation; the outcome arrives with the next push, if any.
    send: function (op, args) {
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vodaDazeruzo;
      if (!handler) return false;
      handler.postMessage(Object.assign({ op: op }, args || {}));
      return true;
    }
  };
  window.tazuSettings = settings;

  function fillScreens(info) {
    outputScreen.textContent = '';
    const automatic = document.createElement('option');
    automatic.value = '';
    automatic.textContent = 'Automatic';
    outputScreen.appendChild(automatic);
    (info.displays || []).forEach(function (display) {
      const option = document.createElement('option');
      option.value = String(display.index);
      option.textContent = display.name + (display.main ? ' (main)' : '');
      outputScreen.appendChild(option);
    });
    outputScreen.value = info.outputScreen === null ? '' : String(info.outputScreen);
  }

  function show(info) {
    if (!info) return;
    native.textContent = JSON.stringify(info, null, 2);
    status.textContent = 'Settings stand-in page: native information received.';
    ports.httpPort.value = info.preferredHttpPort;
    ports.relayPort.value = info.preferredRelayPort;
    ports.oscPort.value = info.preferredOscPort;
    showGreeting.checked = !!info.showGreeting;
    fillScreens(info);
  }

  window.__tazuOnNative = function (info) {
    settings.pushes += 1;
    show(info);
  };
  show(window.__tazuNative);

  ports.addEventListener('submit', function (event) {
    event.preventDefault();
    settings.send('setPorts', {
      httpPort: Number(ports.httpPort.value),
      relayPort: Number(ports.relayPort.value),
      oscPort: Number(ports.oscPort.value)
    });
  });
  showGreeting.addEventListener('change', function () {
    settings.send('setShowGreeting', { value: showGreeting.checked });
  });
  outputScreen.addEventListener('change', function () {
    settings.send('setOutputScreen', { index: outputScreen.value === '' ? null : Number(outputScreen.value) });
  });
  document.querySelectorAll('button[data-op]').forEach(function (button) {
    button.addEventListener('click', function () { settings.send(button.dataset.op); });
  });
  document.getElementById('settings-app').addEventListener('settings-tab', function (event) {
    settings.tab = event.detail;
  });
  settings.send('info');
})();
