'use strict';
// The fetcher's address rule as a table: every refused range at its edges,
// the public addresses just outside them, and IPv6 forms that carry an IPv4
// address, which are judged as that address.
const test = require('node:test');
const assert = require('node:assert/strict');
const web = require('../lib/web-fetch');

const REFUSED = true;
const ALLOWED = false;

const TABLE = [
  // "this network"
  ['0.0.0.0', REFUSED],
  ['0.255.255.255', REFUSED],
  ['1.0.0.0', ALLOWED],
  // private
  ['10.0.0.1', REFUSED],
  ['172.15.255.255', ALLOWED],
  ['172.16.0.0', REFUSED],
  ['172.31.255.255', REFUSED],
  ['172.32.0.0', ALLOWED],
  ['192.168.1.1', REFUSED],
  // shared address space
  ['100.63.255.255', ALLOWED],
  ['100.64.0.0', REFUSED],
  ['100.127.255.255', REFUSED],
  ['100.128.0.0', ALLOWED],
  // loopback, link-local
  ['127.0.0.1', REFUSED],
  ['127.255.255.254', REFUSED],
  ['169.254.169.254', REFUSED],
  // protocol assignments
  ['192.0.0.0', REFUSED],
  ['192.0.0.255', REFUSED],
  ['192.0.1.0', ALLOWED],
  // benchmarking
  ['198.17.255.255', ALLOWED],
  ['198.18.0.0', REFUSED],
  ['198.19.255.255', REFUSED],
  ['198.20.0.0', ALLOWED],
  // multicast, reserved, broadcast
  ['224.0.0.1', REFUSED],
  ['239.255.255.255', REFUSED],
  ['240.0.0.1', REFUSED],
  ['255.255.255.255', REFUSED],
  ['8.8.8.8', ALLOWED],
  ['223.255.255.255', ALLOWED],
  // IPv6 of its own
  ['::', REFUSED],
  ['::1', REFUSED],
  ['[::1]', REFUSED],
  ['fe80::1', REFUSED],
  ['fe80::1%eth0', REFUSED],
  ['febf::1', REFUSED],
  ['fc00::1', REFUSED],
  ['fd12:3456::1', REFUSED],
  ['ff02::1', REFUSED],
  ['2001:4860:4860::8888', ALLOWED],
  // IPv4-mapped
  ['::ffff:127.0.0.1', REFUSED],
  ['::ffff:7f00:1', REFUSED],
  ['::ffff:100.64.0.1', REFUSED],
  ['::ffff:198.18.0.1', REFUSED],
  ['::ffff:8.8.8.8', ALLOWED],
  // IPv4-compatible
  ['::127.0.0.1', REFUSED],
  ['::c0a8:101', REFUSED],
  ['::240.0.0.1', REFUSED],
  ['::8.8.8.8', ALLOWED],
  // NAT64
  ['64:ff9b::127.0.0.1', REFUSED],
  ['64:ff9b::a00:1', REFUSED],
  ['64:ff9b::192.0.0.170', REFUSED],
  ['64:ff9b::808:808', ALLOWED],
  // 6to4
  ['2002:7f00:1::', REFUSED],
  ['2002:c0a8:101::1', REFUSED],
  ['2002:6440:1::1', REFUSED],
  ['2002:0:1::1', REFUSED],
  ['2002:808:808::1', ALLOWED],
  // what cannot be judged is not connected
  ['not an address', REFUSED],
  ['1.2.3.256', REFUSED],
];

test('the address table', () => {
  for (const [address, refused] of TABLE) {
    assert.equal(web.isLocalAddress(address), refused, address);
  }
});

test('an address written in the URL is judged by the same table', () => {
  const cases = [
    ['http://100.64.0.1/', REFUSED],
    ['http://198.18.0.1/', REFUSED],
    ['http://192.0.0.8/', REFUSED],
    ['http://0x7f.1/', REFUSED],
    ['http://0/', REFUSED],
    ['http://[::ffff:127.0.0.1]/', REFUSED],
    ['http://[::127.0.0.1]/', REFUSED],
    ['http://[64:ff9b::10.0.0.1]/', REFUSED],
    ['https://[2002:a9fe:a9fe::]/', REFUSED],
    ['http://198.20.0.1/', ALLOWED],
    ['https://[64:ff9b::8.8.8.8]/', ALLOWED],
    ['https://[2002:808:808::1]/', ALLOWED],
  ];
  for (const [url, refused] of cases) {
    if (refused) assert.throws(() => web.checkedUrl(url), { message: web.LOCAL_REFUSED }, url);
    else assert.doesNotThrow(() => web.checkedUrl(url), url);
  }
});
