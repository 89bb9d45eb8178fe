"""modbus_ascii_slave.py DEVICE UNIT: a Modbus ASCII slave at a serial
device (the device end of a port's pseudo-terminal pair), for the gateway's
system tests: pymodbus 3.0's ASCII framer, request decoder, request
execution and data store over pyserial. Its 16 holding registers hold
300 + n. Prints "ready", then answers until it is killed.

pymodbus's own serial server needs pyserial-asyncio, which Debian's
python3-pymodbus only recommends; this loop is the same server without the
asyncio transport."""

import sys

import serial
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.transaction import ModbusAsciiFramer


def main():
    device, unit = sys.argv[1], int(sys.argv[2])
    registers = ModbusSequentialDataBlock(0, [300 + n for n in range(16)])
    context = ModbusServerContext(slaves={unit: ModbusSlaveContext(hr=registers, zero_mode=True)}, single=False)
    framer = ModbusAsciiFramer(ServerDecoder())
    line = serial.Serial(device, 9600, timeout=0.05)

    def answer(request):
        response = request.execute(context[request.unit_id])
        response.unit_id = request.unit_id
        response.transaction_id = request.transaction_id
        line.write(framer.buildPacket(response))

    print("ready", flush=True)
    while True:
        data = line.read(256)
        if data:
            framer.processIncomingPacket(data, answer, unit=[unit], single=False)


if __name__ == "__main__":
    main()
