// Stand-in for the browser remote that the pairing URL opens: joins the relay as a remote with the
// URL's pairing token, so the Mac side sees one remote connected. Reconnects after a short pause.
(function () {
  const params = new URLSearchParams(location.search);
  const status = document.getElementById('status');
  const state = { phase: 'connecting', cid: null, closes: 0 };
  window.tazuRemote = state;

  function show(text) {
    status.textContent = text;
  }

  function connect() {
    const relay = params.get('relay');
    if (!relay || !/^[0-9]{1,5}$/.test(relay)) {
      state.phase = 'no relay';
      show('Remote stand-in page: the URL names no relay port.');
      return;
    }
    const host = location.hostname.includes(':') ? '[' + location.hostname + ']' : location.hostname;
    const socket = new WebSocket('ws://' + host + ':' + relay + '/');
    socket.onopen = function () {
      state.phase = 'registering';
      socket.send(JSON.stringify({ type: 'register', role: 'remote', token: params.get('token') || '',
                                   name: 'browser remote' }));
    };
    socket.onmessage = function (event) {
      if (typeof event.data !== 'string') return;
      let message;
      try { message = JSON.parse(event.data); } catch (error) { return; }
      if (message.type === 'sessionWelcome') {
        state.phase = 'connected';
        state.cid = message.data && message.data.cid;
        show('Remote stand-in page: connected.');
      }
    };
    socket.onclose = function (event) {
      state.closes += 1;
      state.phase = 'closed';
      show('Remote stand-in page: closed (' + event.code + ' ' + event.reason + ').');
      setTimeout(connect, 2000);
    };
  }
  connect();
})();
