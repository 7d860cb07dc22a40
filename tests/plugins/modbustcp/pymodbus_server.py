#!/usr/bin/python3
"""An independent Modbus server for the TCP plug-in tests, on pymodbus.

    pymodbus_server.py PORT READY_FILE [tcp|rtu] [HOLD_ADDR=V,V,...]

Listens on 127.0.0.1:PORT, speaking MBAP (tcp) or RTU frames over TCP (rtu), with 1000 coils,
discrete inputs, holding and input registers; the optional values preset both register tables
from HOLD_ADDR on. Creates READY_FILE once it listens, and ends after 120 seconds.
"""
import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


def main():
    port = int(sys.argv[1])
    ready = sys.argv[2]
    framer = ModbusRtuFramer if len(sys.argv) > 3 and sys.argv[3] == "rtu" else ModbusSocketFramer
    values = [0] * 1000
    if len(sys.argv) > 4:
        start, text = sys.argv[4].split("=", 1)
        for i, v in enumerate(text.split(",")):
            values[int(start, 0) + i] = int(v, 0)
    # The data blocks count from address 1 in pymodbus 3.0 (zero_mode off): one extra cell.
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * 1001),
        co=ModbusSequentialDataBlock(0, [0] * 1001),
        hr=ModbusSequentialDataBlock(0, [0] + values),
        ir=ModbusSequentialDataBlock(0, [0] + values),
    )
    context = ModbusServerContext(slaves=store, single=True)

    async def run():
        server = asyncio.ensure_future(
            StartAsyncTcpServer(context=context, address=("127.0.0.1", port), framer=framer))
        # The listener is up once a connection to it succeeds.
        for _ in range(200):
            try:
                _, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.close()
                break
            except OSError:
                await asyncio.sleep(0.02)
        open(ready, "w").close()
        await asyncio.wait([server], timeout=120)

    asyncio.run(run())


if __name__ == "__main__":
    main()
