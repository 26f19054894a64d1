#!/usr/bin/env node
// Independent DICOM peers for Keldrin's end-to-end tests and benchmark, built on dcmjs-dimse.
//   echo  HOST PORT CALLING CALLED
//   store HOST PORT CALLING CALLED [--extra-contexts N] FILE...
//        sends every file over one association; --extra-contexts proposes N more CT
//        contexts (Implicit VR Little Endian) beside the ones the files need.
//        Prints "STATUS <hex> <file>" per file; exit 0 when every store succeeded.
//   move  HOST PORT CALLING CALLED DESTINATION STUDYUID
//        C-MOVE of a study (Study Root); prints "PENDING r c f w" per pending response
//        and "FINAL <hex status> r c f w <Failed SOP Instance UID List>" at the end.
//   get   HOST PORT CALLING CALLED STUDYUID [SERIESUID]
//        C-GET of a study or a series (Study Root); takes the C-STORE sub-operations on
//        the same association, printing "STORED <SOP Instance UID>" for each, then
//        "PENDING r c f w" per pending response and "FINAL ..." as move does.
//   find  HOST PORT CALLING CALLED LEVEL KEYWORD=VALUE...
//        C-FIND (Study Root) at LEVEL with the keys; prints "MATCH <JSON of the
//        identifier>" per pending response and "FINAL <hex status>".
//   commit HOST PORT CALLING CALLED TRANSACTIONUID CLASSUID/INSTANCEUID...
//        N-ACTION asking to commit the instances (storage commitment push model);
//        prints "STATUS <hex>", then releases once it is answered. A report that comes
//        on the same association before that is printed as by the scp.
//   scp   PORT OUTDIR [STATUS]
//        storage SCP that streams each received data set into OUTDIR; prints
//        "LISTENING" once it accepts connections, "ASSOCIATION <calling> <called>" for
//        each association, and ends on SIGTERM. With STATUS (hex) every C-STORE is
//        answered with it instead of success (a destination that refuses what it got);
//        with "silent" none is answered (a destination that hangs once it has the data).
//        It accepts Implicit and Explicit VR Little Endian, or the UIDs of SCP_SYNTAXES.
//        A storage commitment report (N-EVENT-REPORT) is answered with success and printed
//        as "EVENT <type> <transaction> <JSON of the committed> <JSON of the failed>".
// With PEER_TLS_CA set (a PEM file of the certificates to trust) every command speaks
// DICOM over TLS: PEER_TLS_CERT and PEER_TLS_KEY name this peer's own certificate and key
// (a client presents them; the scp needs them), PEER_TLS_MIN and PEER_TLS_MAX bound the
// protocol version (e.g. TLSv1.2); the scp then asks for client certificates.
'use strict';
const fs = require('fs');
const path = require('path');
const dimse = require('dcmjs-dimse');

const { Client, Server, Scp } = dimse;
const { CEchoRequest, CFindRequest, CGetRequest, CMoveRequest, CStoreRequest, NActionRequest } =
  dimse.requests;
const { CEchoResponse, CStoreResponse, NEventReportResponse } = dimse.responses;
const { Status, PresentationContextResult, TransferSyntax } = dimse.constants;
dimse.log.setLevel(process.env.PEER_DEBUG ? 'info' : 'error');

// The TLS options of the client or the server, or undefined for plain TCP.
function tlsOptions(server) {
  if (!process.env.PEER_TLS_CA) return undefined;
  const security = { ca: fs.readFileSync(process.env.PEER_TLS_CA), rejectUnauthorized: true };
  if (process.env.PEER_TLS_CERT) security.cert = fs.readFileSync(process.env.PEER_TLS_CERT);
  if (process.env.PEER_TLS_KEY) security.key = fs.readFileSync(process.env.PEER_TLS_KEY);
  if (process.env.PEER_TLS_MIN) security.minVersion = process.env.PEER_TLS_MIN;
  if (process.env.PEER_TLS_MAX) security.maxVersion = process.env.PEER_TLS_MAX;
  if (server) security.requestCert = true;
  return { securityOptions: security };
}

function fail(message) {
  console.error(message);
  process.exit(2);
}

function runClient(args, addRequests) {
  const [host, port, calling, called] = args;
  const client = new Client();
  let failures = 0;
  addRequests(client, () => failures++);
  client.on('networkError', (e) => fail('NETWORK ERROR ' + (e && e.message ? e.message : e)));
  client.on('associationRejected', (r) => fail('REJECTED ' + JSON.stringify(r)));
  client.on('closed', () => process.exit(failures === 0 ? 0 : 1));
  client.send(host, Number(port), calling, called, tlsOptions(false));
}

function echo(args) {
  runClient(args, (client, failed) => {
    const request = new CEchoRequest();
    request.on('response', (response) => {
      console.log('STATUS ' + response.getStatus().toString(16));
      if (response.getStatus() !== Status.Success) failed();
    });
    client.addRequest(request);
  });
}

function store(args) {
  let extra = 0;
  const files = [];
  const rest = args.slice(4);
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === '--extra-contexts') extra = Number(rest[++i]);
    else files.push(rest[i]);
  }
  runClient(args, (client, failed) => {
    for (let i = 0; i < extra; i++) {
      client.addAdditionalPresentationContext(
        new dimse.association.PresentationContext(
          0, '1.2.840.10008.5.1.4.1.1.2', TransferSyntax.ImplicitVRLittleEndian),
        true);
    }
    for (const file of files) {
      const request = new CStoreRequest(file);
      request.on('response', (response) => {
        const status = response.getStatus();
        console.log('STATUS ' + status.toString(16) + ' ' + file);
        if (status !== Status.Success) failed();
      });
      client.addRequest(request);
    }
  });
}

// The responses of a C-MOVE or C-GET, printed as the usage above says.
function printRetrieveResponses(request, failed) {
  request.on('response', (response) => {
    const counts = [response.getRemaining(), response.getCompleted(), response.getFailures(),
      response.getWarnings()].map((n) => (n === undefined ? '-' : n)).join(' ');
    const status = response.getStatus();
    if (status === Status.Pending) {
      console.log('PENDING ' + counts);
      return;
    }
    const dataset = response.getDataset();
    let list = dataset ? dataset.getElement('FailedSOPInstanceUIDList') : undefined;
    if (Array.isArray(list)) list = list.join('\\');
    console.log('FINAL ' + status.toString(16) + ' ' + counts + ' ' + (list || '-'));
    if (status !== Status.Success) failed();
  });
}

function move(args) {
  const [destination, studyUid] = args.slice(4);
  runClient(args, (client, failed) => {
    const request = CMoveRequest.createStudyMoveRequest(destination, studyUid);
    printRetrieveResponses(request, failed);
    client.addRequest(request);
  });
}

function get(args) {
  const [studyUid, seriesUid] = args.slice(4);
  runClient(args, (client, failed) => {
    const request = seriesUid === undefined ? CGetRequest.createStudyGetRequest(studyUid) :
      CGetRequest.createSeriesGetRequest(studyUid, seriesUid);
    printRetrieveResponses(request, failed);
    client.on('cStoreRequest', (store, callback) => {
      console.log('STORED ' + store.getDataset().getElement('SOPInstanceUID'));
      const response = CStoreResponse.fromRequest(store);
      response.setStatus(Status.Success);
      callback(response);
    });
    client.addRequest(request);
  });
}

function find(args) {
  const [level, ...pairs] = args.slice(4);
  const keys = {};
  for (const pair of pairs) {
    const at = pair.indexOf('=');
    const value = pair.slice(at + 1);
    keys[pair.slice(0, at)] = value.includes('\\') ? value.split('\\') : value;
  }
  keys.QueryRetrieveLevel = level;
  runClient(args, (client, failed) => {
    const request = CFindRequest.createStudyFindRequest({});
    request.setDataset(new dimse.Dataset(keys));
    request.on('response', (response) => {
      const status = response.getStatus();
      if (status === Status.Pending && response.hasDataset()) {
        const dataset = response.getDataset();
        const out = {};
        for (const keyword of Object.keys(keys)) out[keyword] = dataset.getElement(keyword);
        console.log('MATCH ' + JSON.stringify(out));
        return;
      }
      console.log('FINAL ' + status.toString(16));
      if (status !== Status.Success) failed();
    });
    client.addRequest(request);
  });
}

const PUSH_MODEL = '1.2.840.10008.1.20.1';
const PUSH_INSTANCE = '1.2.840.10008.1.20.1.1';

// Prints a storage commitment report and answers it with success.
function commitmentReport(request, callback) {
  const dataset = request.getDataset();
  const list = (keyword, withReason) => (dataset.getElement(keyword) || []).map((item) => {
    const entry = [item.ReferencedSOPClassUID, item.ReferencedSOPInstanceUID];
    if (withReason) entry.push(item.FailureReason);
    return entry;
  });
  console.log('EVENT ' + request.getEventTypeId() + ' ' + dataset.getElement('TransactionUID') +
    ' ' + JSON.stringify(list('ReferencedSOPSequence', false)) + ' ' +
    JSON.stringify(list('FailedSOPSequence', true)));
  const response = NEventReportResponse.fromRequest(request);
  response.setStatus(Status.Success);
  callback(response);
}

function commit(args) {
  const [transaction, ...pairs] = args.slice(4);
  runClient(args, (client, failed) => {
    client.on('nEventReportRequest', commitmentReport);
    const request = new NActionRequest(PUSH_MODEL, PUSH_INSTANCE, 1);
    request.setDataset(new dimse.Dataset({
      TransactionUID: transaction,
      ReferencedSOPSequence: pairs.map((pair) => {
        const [sopClass, sopInstance] = pair.split('/');
        return { ReferencedSOPClassUID: sopClass, ReferencedSOPInstanceUID: sopInstance };
      }),
    }));
    request.on('response', (response) => {
      console.log('STATUS ' + response.getStatus().toString(16));
      if (response.getStatus() !== Status.Success) failed();
    });
    client.addRequest(request);
  });
}

function scp(args) {
  const [port, outDir, statusText] = args;
  const silent = statusText === 'silent';
  const storeStatus = statusText === undefined || silent ? Status.Success :
    parseInt(statusText, 16);
  // SCP_SYNTAXES (comma-separated UIDs) narrows the transfer syntaxes it accepts.
  const accepted = process.env.SCP_SYNTAXES ? process.env.SCP_SYNTAXES.split(',') :
    [TransferSyntax.ImplicitVRLittleEndian, TransferSyntax.ExplicitVRLittleEndian];
  fs.mkdirSync(outDir, { recursive: true });
  let counter = 0;
  class StreamingScp extends Scp {
    associationRequested(association) {
      this.association = association;
      console.log('ASSOCIATION ' + association.getCallingAeTitle() + ' ' +
        association.getCalledAeTitle());
      for (const c of association.getPresentationContexts()) {
        const context = association.getPresentationContext(c.id);
        const offered = context.getTransferSyntaxUids();
        const ts = accepted.find((t) => offered.includes(t));
        if (ts) context.setResult(PresentationContextResult.Accept, ts);
        else context.setResult(PresentationContextResult.RejectTransferSyntaxesNotSupported);
      }
      this.sendAssociationAccept();
    }
    // Each data set goes straight to its own file as its fragments arrive.
    createStoreWritableStream(acceptedPresentationContext, request) {
      const name = path.join(outDir, process.pid + '-' + ++counter + '.raw');
      const stream = fs.createWriteStream(name);
      stream.keldrinName = name;
      return stream;
    }
    createDatasetFromStoreWritableStream(writable, acceptedPresentationContext, callback) {
      writable.end(() => callback(undefined, new dimse.Dataset({})));
    }
    cEchoRequest(request, callback) {
      const response = CEchoResponse.fromRequest(request);
      response.setStatus(Status.Success);
      callback(response);
    }
    cStoreRequest(request, callback) {
      if (silent) return;
      const response = CStoreResponse.fromRequest(request);
      response.setStatus(storeStatus);
      callback(response);
    }
    nEventReportRequest(request, callback) {
      commitmentReport(request, callback);
    }
    associationReleaseRequested() {
      this.sendAssociationReleaseResponse();
    }
  }
  const server = new Server(StreamingScp);
  server.on('networkError', (e) => console.error('NETWORK ERROR ' + e));
  server.listen(Number(port), tlsOptions(true));
  console.log('LISTENING');
  process.on('SIGTERM', () => {
    server.close();
    process.exit(0);
  });
}

const [command, ...args] = process.argv.slice(2);
if (command === 'echo' && args.length === 4) echo(args);
else if (command === 'store' && args.length >= 5) store(args);
else if (command === 'move' && args.length === 6) move(args);
else if (command === 'get' && (args.length === 5 || args.length === 6)) get(args);
else if (command === 'find' && args.length >= 5) find(args);
else if (command === 'commit' && args.length >= 6) commit(args);
else if (command === 'scp' && (args.length === 2 || args.length === 3)) scp(args);
else fail('usage: keldrin_peer.js echo|store HOST PORT CALLING CALLED [FILE...] | ' +
  'move HOST PORT CALLING CALLED DESTINATION STUDYUID | get HOST PORT CALLING CALLED STUDYUID ' +
  '[SERIESUID] | commit HOST PORT CALLING CALLED TRANSACTIONUID CLASSUID/INSTANCEUID... | ' +
  'scp PORT OUTDIR [STATUS]');
