// FNV-1a, 32 bits, over the UTF-8 bytes of the text: the method identifier
// that page and back end both derive from "<package path>.<Type>.<Method>".
const OFFSET_BASIS = 0x811c9dc5;
const PRIME = 0x01000193;

export function fnv1a32(text: string): number {
  let hash = OFFSET_BASIS;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, PRIME);
  }
  return hash >>> 0;
}
