#!/usr/bin/env python3
"""A client of the reconfig service on gRPC's Python library (Debian's python3-grpcio), beside
reconfigctl, so that the server is held to a second client stack.

    reconfig_client.py HOST:PORT DEVICE_ID

Lists the services by reflection v1 (one list_services on the bidirectional stream), calls Noop,
then ReconfigureDevice for DEVICE_ID, and prints one line per result:

    service <name>                     (each listed service, in the order served)
    noop OK
    reconfigure <device> OK reconfigured=<true|false> config_id=<id>

A call that fails prints "<step> FAILED <CODE> <details>" and the script exits with status 1.
The messages are encoded and decoded here by hand (a few fields each), so nothing but grpcio is
needed.
"""
import sys

import grpc

REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
NOOP = "/veldra.reconfig.v1.Reconfig/Noop"
RECONFIGURE_DEVICE = "/veldra.reconfig.v1.Reconfig/ReconfigureDevice"
TIMEOUT_SECONDS = 10


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def length_delimited(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def fields(message):
    """(field number, value) for each field of an encoded message; value is an int for varints,
    bytes for length-delimited fields."""
    at = 0

    def read_varint():
        nonlocal at
        value, shift = 0, 0
        while True:
            byte = message[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while at < len(message):
        key = read_varint()
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            yield number, read_varint()
        elif wire_type == 2:
            length = read_varint()
            yield number, message[at:at + length]
            at += length
        elif wire_type == 5:
            yield number, message[at:at + 4]
            at += 4
        elif wire_type == 1:
            yield number, message[at:at + 8]
            at += 8
        else:
            raise ValueError("unexpected wire type %d" % wire_type)


def list_services(channel):
    # ServerReflectionRequest: list_services (7) = "".
    request = length_delimited(7, b"")
    call = channel.stream_stream(REFLECTION)
    responses = call(iter([request]), timeout=TIMEOUT_SECONDS)
    response = next(responses)
    names = []
    for number, value in fields(response):
        if number == 7:  # error_response
            raise RuntimeError("reflection error: %r" % value)
        if number == 6:  # list_services_response: repeated ServiceResponse service = 1
            for service_field, service in fields(value):
                if service_field == 1:
                    names.extend(v.decode() for n, v in fields(service) if n == 1)
    responses.cancel()
    return names


def reconfigure(channel, device_id):
    request = length_delimited(1, device_id.encode())
    response = channel.unary_unary(RECONFIGURE_DEVICE)(request, timeout=TIMEOUT_SECONDS)
    reconfigured, config_id = False, ""
    for number, value in fields(response):
        if number == 1:
            reconfigured = bool(value)
        elif number == 4:
            config_id = value.decode()
    return reconfigured, config_id


def main():
    if len(sys.argv) != 3:
        print("usage: reconfig_client.py HOST:PORT DEVICE_ID", file=sys.stderr)
        return 2
    address, device_id = sys.argv[1], sys.argv[2]
    step = "reflection"
    try:
        with grpc.insecure_channel(address) as channel:
            for name in list_services(channel):
                print("service", name)
            step = "noop"
            channel.unary_unary(NOOP)(b"", timeout=TIMEOUT_SECONDS)
            print("noop OK")
            step = "reconfigure " + device_id
            reconfigured, config_id = reconfigure(channel, device_id)
            print("reconfigure %s OK reconfigured=%s config_id=%s" %
                  (device_id, "true" if reconfigured else "false", config_id))
    except grpc.RpcError as error:
        print("%s FAILED %s %s" % (step, error.code().name, error.details()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
