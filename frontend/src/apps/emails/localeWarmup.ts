// Run as a worker: makes one number formatter, so that the browser sets up
// its locale data on this thread, and says when it is done.
new Intl.NumberFormat().format(0);
postMessage(null);
