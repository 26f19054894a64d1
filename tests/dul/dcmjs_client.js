// An independent DICOM requester for the upper-layer tests: a dcmjs-dimse client that
// associates with the acceptor on 127.0.0.1:<port>, sends one C-ECHO (the client will
// not associate without a request) and releases. Prints the client's events; exits 0
// when the echo succeeded and the association was released cleanly.
'use strict';
process.on('uncaughtException', (e) => {
  console.log('error ' + (e && e.message ? e.message : String(e)));
  process.exit(4);
});
const dimse = require('dcmjs-dimse');

const port = parseInt(process.argv[2], 10);
const client = new dimse.Client();
const seen = [];
let echoed = false;
const emit = client.emit.bind(client);
client.emit = (event, ...args) => {
  seen.push(event);
  console.log('event ' + event);
  return emit(event, ...args);
};
const echo = new dimse.requests.CEchoRequest();
echo.on('response', (response) => {
  console.log('echo status ' + response.getStatus());
  echoed = response.getStatus() === dimse.constants.Status.Success;
});
client.addRequest(echo);
client.on('networkError', (e) => {
  console.log('networkError ' + (e && e.message ? e.message : e));
});
client.on('closed', () => {
  const ok = echoed && seen.includes('associationAccepted') && seen.includes('associationReleased') &&
             !seen.includes('networkError') && !seen.includes('abort');
  process.exit(ok ? 0 : 1);
});
setTimeout(() => process.exit(3), 20000).unref();
client.send('127.0.0.1', port, 'DCMJS', 'KELDRIN');
