// Pictures the native side hands over by address: bytes it keeps for the page under "drelm://app/tmp/<id>"
// until the page gives the address back with "file.release".

// Whether the native side keeps bytes under this address, so that the page must release it once read.
export function heldByNative(url) {
  return typeof url === 'string' && url.includes('/tmp/');
}
