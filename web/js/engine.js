// Stand-in for the visual engine: shows what the native side hands the page and keeps the show
// state and the mode/pack event streams alive, so the server's roads can be exercised end to end.
(function () {
  const status = document.getElementById('status');
  const native = document.getElementById('native');

  function showNative() {
    if (window.__tazuNative) {
      native.textContent = JSON.stringify(window.__tazuNative, null, 2);
      status.textContent = 'Engine stand-in page: native information received.';
    }
  }
  window.__tazuOnNative = showNative;
  showNative();

  // A show the shell hands back (after a crash, or a web-content reload) is taken up as it was.
  const restore = window.__tazuShowRestore;
  const mode = restore && typeof restore.mode === 'string' ? restore.mode : 'standin';

  function saveState(immediate) {
    return fetch('/api/show/state', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ mode: mode, dynamics: {}, immediate: !!immediate })
    }).catch(function () {});
  }
  saveState(true);
  if (restore) {
    window.tazuRestored = { mode: mode };
    fetch('/api/show/recovered', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ mode: mode, ftStyle: typeof restore.ftStyle === 'number' ? restore.ftStyle : null })
    }).catch(function () {});
  }

  // What the shell calls to open the output page (the menu's and the settings page's "open output").
  window.engine = {
    P: { mode: mode },
    openOutputWindow: function (mode) {
      return window.open('output.html?output=1&mode=' + encodeURIComponent(mode), 'tazu-output');
    }
  };

  ['/api/modes/events', '/api/packs/events'].forEach(function (url) {
    if (!window.EventSource) return;
    const source = new EventSource(url);
    source.addEventListener('hello', function () { status.dataset[url.split('/')[2]] = 'hello'; });
    source.onerror = function () { source.close(); };
  });
})();
