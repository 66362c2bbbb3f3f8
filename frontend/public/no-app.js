// Shows the loading notice when the page has not booted a view within a
// second (the boot removes the notice before it renders). A file of its own,
// not an inline script, so the page runs under a strict Content-Security-Policy.
setTimeout(function () {
  var notice = document.getElementById("no-app");
  if (notice) notice.hidden = false;
}, 1000);
