#!/usr/bin/env node
// The object store of the upload tests: the npm s3rver over TLS on loopback,
// with AWS Signature Version 4 checked in front of it (s3rver takes any
// well-formed v4 signature): every signed request is verified with the
// published algorithm against the one key pair of the store, and a request
// time more than 15 minutes off is refused, as S3 does.
//
// Each request is appended to --record as one JSON line (method, url,
// status, the security token and tagging headers). A stored PUT is answered
// and logged only once its object file holds the whole body: s3rver is done
// with a PUT before its file stream has flushed, and a test that read the
// object once the uploader had its answer, or once the object's file was
// there, read a short or empty object. For failure tests, a
// file "faults" in --dir may hold a list of words, one taken per PUT:
// "403" answers AccessDenied, "drop" closes the connection unanswered.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : def;
}

// A bad command line is one line saying what is wrong, not a stack.
function refuse(message) {
  console.error('s3_store.js: ' + message);
  process.exit(2);
}

const dir = arg('dir');
const port = Number(arg('port'));
if (!dir) refuse('--dir is needed');
if (!(port > 0 && port < 65536)) refuse('--port is needed (1 to 65535)');
const tls = {};
for (const name of ['key', 'cert']) {
  const file = arg(name);
  if (!file) refuse(`--${name} is needed`);
  try {
    tls[name] = fs.readFileSync(file);
  } catch (e) {
    refuse(`--${name} ${file}: ${e.code === 'ENOENT' ? 'no such file' : e.message}`);
  }
}
const S3rver = require('s3rver');
const accessKey = arg('access-key', 'S3RVER');
const secretKey = arg('secret', 'S3RVER');
const record = path.join(dir, 'requests.jsonl');
const faults = path.join(dir, 'faults');

const hmac = (key, text) => crypto.createHmac('sha256', key).update(text).digest();
const sha256 = text => crypto.createHash('sha256').update(text).digest('hex');
const encode = s =>
  encodeURIComponent(s).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());

function expectedAuthorization(req) {
  const auth = req.headers['authorization'] || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return { error: 'malformed Authorization' };
  const [, keyId, day, region, service, signedHeaders, signature] = m;
  if (keyId !== accessKey) return { error: 'InvalidAccessKeyId' };
  const amzDate = req.headers['x-amz-date'] || '';
  const t = /^(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z$/.exec(amzDate);
  if (!t || amzDate.slice(0, 8) !== day) return { error: 'bad x-amz-date' };
  const when = Date.UTC(t[1], t[2] - 1, t[3], t[4], t[5], t[6]);
  if (Math.abs(when - Date.now()) > 15 * 60 * 1000) return { error: 'RequestTimeTooSkewed' };
  const [rawPath, rawQuery = ''] = req.url.split('?');
  const query = rawQuery
    .split('&')
    .filter(p => p)
    .map(p => p.split('=').map(x => encode(decodeURIComponent(x || ''))))
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .map(([k, v]) => k + '=' + (v || ''))
    .join('&');
  const names = signedHeaders.split(';');
  const headers = names.map(n => n + ':' + String(req.headers[n] || '').trim().replace(/\s+/g, ' ') + '\n');
  const canonical = [req.method, rawPath, query, headers.join(''), signedHeaders,
    req.headers['x-amz-content-sha256'] || sha256('')].join('\n');
  const scope = [day, region, service, 'aws4_request'].join('/');
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let key = hmac('AWS4' + secretKey, day);
  for (const step of [region, service, 'aws4_request']) key = hmac(key, step);
  const want = hmac(key, toSign).toString('hex');
  return want === signature ? {} : { error: 'SignatureDoesNotMatch' };
}

function s3Error(ctx, status, code) {
  ctx.status = status;
  ctx.type = 'application/xml';
  ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code></Error>`;
}

// Until the object file of a stored PUT is as long as the body sent (s3rver
// keeps it at <dir>/data/<bucket>/<key>._S3rver_object), for at most 10 s.
async function objectWhole(ctx) {
  const length = Number(ctx.headers['content-length']);
  if (ctx.method !== 'PUT' || ctx.status !== 200 || !(length >= 0)) return;
  const file = path.join(dir, 'data', decodeURIComponent(ctx.path) + '._S3rver_object');
  for (let waited = 0; waited < 10000; waited += 10) {
    try {
      if (fs.statSync(file).size >= length) return;
    } catch (e) {
      // not created yet
    }
    await new Promise(r => setTimeout(r, 10));
  }
  console.error(`object ${file} still short of ${length} bytes`);
}

function takeFault() {
  let words;
  try {
    words = fs.readFileSync(faults, 'utf8').split(/\s+/).filter(w => w);
  } catch (e) {
    return null;
  }
  if (!words.length) return null;
  fs.writeFileSync(faults, words.slice(1).join(' '));
  return words[0];
}

async function main() {
  const server = new S3rver({
    port,
    address: '127.0.0.1',
    silent: true,
    directory: path.join(dir, 'data'),
    key: tls.key,
    cert: tls.cert,
    serviceEndpoint: 'localhost',
    configureBuckets: [{ name: arg('bucket', 'clips'), configs: [] }],
  });
  // First in line: everything below sees only requests that passed.
  server.middleware.unshift(async (ctx, next) => {
    const entry = {
      method: ctx.method,
      host: ctx.headers.host,
      url: ctx.url,
      token: ctx.headers['x-amz-security-token'] || '',
      tagging: ctx.headers['x-amz-tagging'] || '',
    };
    const fault = ctx.method === 'PUT' ? takeFault() : null;
    if (fault === 'drop') {
      entry.status = 'dropped';
      fs.appendFileSync(record, JSON.stringify(entry) + '\n');
      ctx.req.socket.destroy();
      return;
    }
    const check = ctx.headers['authorization'] ? expectedAuthorization(ctx.req) : { error: 'unsigned' };
    if (fault === '403') s3Error(ctx, 403, 'AccessDenied');
    else if (check.error) s3Error(ctx, 403, check.error);
    else await next();
    await objectWhole(ctx);
    entry.status = ctx.status;
    if (check.error) entry.error = check.error;
    fs.appendFileSync(record, JSON.stringify(entry) + '\n');
  });
  await server.run();
  console.log(`s3 store listening on 127.0.0.1:${port}`);
}

main().catch(e => {
  console.error('s3_store.js: ' + (e && e.message ? e.message : String(e)));
  process.exit(1);
});
