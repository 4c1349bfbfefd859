// Shared by the stand-in pages: shows the native information the shell hands the page (at
// document start and on every push) and what the page was opened with.
(function () {
  const native = document.getElementById('native');
  const status = document.getElementById('status');
  const params = new URLSearchParams(location.search);

  function showNative() {
    if (!window.__tazuNative) return;
    if (native) native.textContent = JSON.stringify(window.__tazuNative, null, 2);
    if (status) status.dataset.native = 'received';
    document.dispatchEvent(new CustomEvent('tazu-native', { detail: window.__tazuNative }));
  }
  window.tazuPage = { params: params, pushes: 0 };
  window.__tazuOnNative = function () {
    window.tazuPage.pushes += 1;
    showNative();
  };
  showNative();
})();
