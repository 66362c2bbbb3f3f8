// A shared or throttled machine slows every figure alike: this loop takes
// about 100 ms on an idle core of a current desktop, and each bench prints it
// first so that its figures can be read against it.
export function machineCheck(): void {
  const start = performance.now();
  let sum = 0;
  for (let i = 0; i < 1e8; i++) sum += i;
  console.log(`machine check: 1e8 additions in ${(performance.now() - start).toFixed(0)} ms (${sum > 0 ? "about 100 ms when idle" : ""})`);
}
