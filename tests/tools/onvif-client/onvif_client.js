// The ONVIF client side of the acceptance test, through the npm onvif
// package. One step per run; results are printed as "key=value" lines.
//   node onvif_client.js discover
//   node onvif_client.js <step> <host> <port> [argument]
// steps: info, time, brightness <value>, osd <text>, motion <seconds>, noauth
// ONVIF_USER and ONVIF_PASS hold the login ("" for none).
'use strict';
const { Cam, Discovery } = require('onvif');

function fail(err) {
  console.log('error=' + (err && err.message ? err.message : String(err)).replace(/\s+/g, ' '));
  process.exit(1);
}

function call(cam, name, ...args) {
  return new Promise((resolve, reject) => {
    cam[name](...args, (err, data) => (err ? reject(err) : resolve(data)));
  });
}

function connect(host, port, user, pass) {
  return new Promise((resolve, reject) => {
    const cam = new Cam({ hostname: host, port: Number(port), username: user, password: pass, timeout: 90000,
      autoconnect: false });
    cam.connect((err) => (err ? reject(err) : resolve(cam)));
  });
}

async function main() {
  const [step, host, port, arg] = process.argv.slice(2);
  const user = process.env.ONVIF_USER || '';
  const pass = process.env.ONVIF_PASS || '';
  if (step === 'discover') {
    Discovery.on('error', () => {});
    const cams = await new Promise((resolve) =>
      Discovery.probe({ timeout: 3000 }, (err, found) => resolve(found || [])));
    for (const c of cams)
      console.log('xaddr=' + c.hostname + ':' + c.port + c.path);
    return;
  }
  if (step === 'noauth') {
    // Operations without credentials: the clock and the service list are
    // open, a set is refused.
    const cam = new Cam({ hostname: host, port: Number(port), timeout: 10000, autoconnect: false });
    await call(cam, 'getSystemDateAndTime').then(() => console.log('time=open'), () => console.log('time=refused'));
    await call(cam, 'getServices', true);
    await call(cam, 'setImagingSettings', { token: 'V_SRC_000', brightness: 10 })
      .then(() => console.log('set=accepted'), (e) => console.log('set=' + e.message.replace(/\s+/g, ' ')));
    return;
  }
  const cam = await connect(host, port, user, pass);
  if (step === 'info') {
    const info = await call(cam, 'getDeviceInformation');
    console.log('manufacturer=' + info.manufacturer);
    console.log('model=' + info.model);
    console.log('firmware=' + info.firmwareVersion);
    console.log('serial=' + info.serialNumber);
    console.log('hardware=' + info.hardwareId);
    console.log('profiles=' + cam.profiles.length);
    const uri = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: cam.profiles[0].$.token });
    console.log('uri=' + uri.uri);
  } else if (step === 'time') {
    const sent = new Date(Date.UTC(2027, 1, 28, 23, 59, 58));
    const got = await call(cam, 'setSystemDateAndTime',
      { dateTimeType: 'Manual', dateTime: sent, daylightSavings: false, timezone: 'UTC0' });
    console.log('sent=' + sent.toISOString());
    console.log('read=' + got.toISOString());
  } else if (step === 'brightness') {
    const token = cam.activeSource.sourceToken;
    await call(cam, 'setImagingSettings', { token, brightness: Number(arg) });
    const s = await call(cam, 'getImagingSettings', { token });
    console.log('brightness=' + s.brightness);
  } else if (step === 'osd') {
    await call(cam, 'createOSD', { plaintext: arg, position: 'LowerRight' });
    const osds = await call(cam, 'getOSDs');
    for (const o of osds.getOSDsResponse.OSDs)
      console.log('osd=' + o.textString.plainText);
  } else if (step === 'motion') {
    await call(cam, 'createPullPointSubscription');
    const end = Date.now() + Number(arg) * 1000;
    while (Date.now() < end) {
      const r = await call(cam, 'pullMessages', { messageLimit: 10 });
      let msgs = r.notificationMessage || [];
      if (!Array.isArray(msgs))
        msgs = [msgs];
      for (const m of msgs) {
        const topic = m.topic._ || m.topic;
        const data = m.message.message.data.simpleItem;
        const items = Array.isArray(data) ? data : [data];
        for (const it of items)
          console.log('event=' + topic + ' ' + it.$.Name + '=' + it.$.Value);
        // The library reads "true" as a boolean.
        if (items.some((it) => it.$.Name === 'IsMotion' && String(it.$.Value) === 'true')) {
          await call(cam, 'unsubscribe');
          return;
        }
      }
    }
    console.log('event=none');
  } else {
    fail('unknown step ' + step);
  }
}

main().catch(fail);
