// Whitelist entries as the service accepts them: an IPv4 address in dotted decimal
// (no leading zeros), an IPv6 address (with "::" at most once and an optional dotted
// IPv4 tail), or either followed by "/" and a prefix length (0-32 or 0-128). A network
// written as an IPv4-mapped IPv6 address is refused, since it could never match.

function isIPv4(text) {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

function ipv6Groups(text) {
  if (!/^[0-9A-Fa-f:.]+$/.test(text)) return null;
  let tail = 0;
  let body = text;
  const lastColon = text.lastIndexOf(':');
  if (text.includes('.')) {
    if (!isIPv4(text.slice(lastColon + 1))) return null;
    body = text.slice(0, lastColon + 1) + '0:0';
    tail = 2;
  }
  const halves = body.split('::');
  if (halves.length > 2) return null;
  const group = (s) => (s === '' ? [] : s.split(':'));
  const head = group(halves[0]);
  const rest = halves.length === 2 ? group(halves[1]) : [];
  if ([...head, ...rest].some((g) => !/^[0-9A-Fa-f]{1,4}$/.test(g))) return null;
  const count = head.length + rest.length;
  if (halves.length === 2 ? count > 7 : count !== 8) return null;
  const full = halves.length === 2 ? [...head, ...Array(8 - count).fill('0'), ...rest] : head;
  return { groups: full.map((g) => parseInt(g, 16)), tail };
}

function isMappedV4(text) {
  const v6 = ipv6Groups(text);
  return !!v6 && v6.groups.slice(0, 5).every((g) => g === 0) && v6.groups[5] === 0xffff;
}

export function isAddress(text) {
  return isIPv4(text) || ipv6Groups(text) !== null;
}

export function isAddressOrNetwork(text) {
  if (isAddress(text)) return true;
  const slash = text.indexOf('/');
  if (slash < 0) return false;
  const base = text.slice(0, slash);
  const prefix = text.slice(slash + 1);
  if (!/^[0-9]{1,3}$/.test(prefix)) return false;
  if (isIPv4(base)) return Number(prefix) <= 32;
  if (ipv6Groups(base) === null || isMappedV4(base)) return false;
  return Number(prefix) <= 128;
}
