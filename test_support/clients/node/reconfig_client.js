#!/usr/bin/env node
// A client of the reconfig service on @grpc/grpc-js, beside reconfigctl, so that the server is
// held to a third client stack.
//
//   node reconfig_client.js HOST:PORT DEVICE_ID
//
// Lists the services by reflection v1 (one list_services on the bidirectional stream), calls Noop,
// then ReconfigureDevice for DEVICE_ID, and prints one line per result:
//
//   service <name>                     (each listed service, in the order served)
//   noop OK
//   reconfigure <device> OK reconfigured=<true|false> config_id=<id>
//
// A call that fails prints "<step> FAILED <CODE> <details>" and the script exits with status 1.
// The messages are encoded and decoded here by hand (a few fields each), so nothing but grpc-js is
// needed.
'use strict';

const grpc = require('@grpc/grpc-js');

const REFLECTION = '/grpc.reflection.v1.ServerReflection/ServerReflectionInfo';
const NOOP = '/veldra.reconfig.v1.Reconfig/Noop';
const RECONFIGURE_DEVICE = '/veldra.reconfig.v1.Reconfig/ReconfigureDevice';
const TIMEOUT_MS = 10000;

function varint(value) {
  const out = [];
  do {
    let byte = value & 0x7f;
    value = Math.floor(value / 128);
    if (value > 0) byte |= 0x80;
    out.push(byte);
  } while (value > 0);
  return Buffer.from(out);
}

function lengthDelimited(field, payload) {
  return Buffer.concat([varint((field << 3) | 2), varint(payload.length), payload]);
}

// [field number, value] for each field of an encoded message: a number for varints, a Buffer for
// length-delimited fields.
function fields(message) {
  const out = [];
  let at = 0;
  const readVarint = () => {
    let value = 0;
    let scale = 1;
    for (;;) {
      const byte = message[at++];
      value += (byte & 0x7f) * scale;
      scale *= 128;
      if ((byte & 0x80) === 0) return value;
    }
  };
  while (at < message.length) {
    const key = readVarint();
    const number = Math.floor(key / 8);
    const wireType = key & 7;
    if (wireType === 0) {
      out.push([number, readVarint()]);
    } else if (wireType === 2) {
      const length = readVarint();
      out.push([number, message.subarray(at, at + length)]);
      at += length;
    } else if (wireType === 5 || wireType === 1) {
      const length = wireType === 5 ? 4 : 8;
      out.push([number, message.subarray(at, at + length)]);
      at += length;
    } else {
      throw new Error(`unexpected wire type ${wireType}`);
    }
  }
  return out;
}

const bytes = (buffer) => buffer;
const deadline = () => ({deadline: Date.now() + TIMEOUT_MS});

function listServices(client) {
  return new Promise((resolve, reject) => {
    const call = client.makeBidiStreamRequest(REFLECTION, bytes, bytes, new grpc.Metadata(), deadline());
    let answered = false;
    call.on('data', (response) => {
      answered = true;
      const names = [];
      for (const [number, value] of fields(response)) {
        if (number === 7) return reject(new Error(`reflection error: ${value.toString('hex')}`));
        if (number !== 6) continue;  // list_services_response: repeated ServiceResponse service = 1
        for (const [serviceField, service] of fields(value)) {
          if (serviceField !== 1) continue;
          for (const [n, name] of fields(service)) if (n === 1) names.push(name.toString());
        }
      }
      call.end();
      resolve(names);
    });
    call.on('error', (error) => {
      if (!answered) reject(error);
    });
    // ServerReflectionRequest: list_services (7) = "".
    call.write(lengthDelimited(7, Buffer.alloc(0)));
  });
}

function unary(client, path, request) {
  return new Promise((resolve, reject) => {
    client.makeUnaryRequest(path, bytes, bytes, request, new grpc.Metadata(), deadline(), (error, response) =>
      error ? reject(error) : resolve(response));
  });
}

async function main() {
  if (process.argv.length !== 4) {
    console.error('usage: node reconfig_client.js HOST:PORT DEVICE_ID');
    return 2;
  }
  const [address, deviceId] = process.argv.slice(2);
  const client = new grpc.Client(address, grpc.credentials.createInsecure());
  let step = 'reflection';
  try {
    for (const name of await listServices(client)) console.log(`service ${name}`);
    step = 'noop';
    await unary(client, NOOP, Buffer.alloc(0));
    console.log('noop OK');
    step = `reconfigure ${deviceId}`;
    const response = await unary(client, RECONFIGURE_DEVICE, lengthDelimited(1, Buffer.from(deviceId)));
    let reconfigured = false;
    let configId = '';
    for (const [number, value] of fields(response)) {
      if (number === 1) reconfigured = value !== 0;
      if (number === 4) configId = value.toString();
    }
    console.log(`reconfigure ${deviceId} OK reconfigured=${reconfigured} config_id=${configId}`);
    return 0;
  } catch (error) {
    if (error.code === undefined) throw error;
    console.log(`${step} FAILED ${grpc.status[error.code]} ${error.details}`);
    return 1;
  } finally {
    client.close();
  }
}

main().then((code) => {
  process.exitCode = code;
});
