// Reference server of the chain benchmark: N Double variables ns=1;s=T<i>, all changed every
// 100 ms with a sine and a fresh source time stamp. Prints READY when it listens.
//   node server.js N PORT
"use strict";
const { OPCUAServer, DataType, StatusCodes } = require("node-opcua");

async function main() {
    const n = Number(process.argv[2]);
    const port = Number(process.argv[3]);
    const server = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        serverCapabilities: {
            maxMonitoredItems: 1000000,
            maxMonitoredItemsPerSubscription: 1000000,
            operationLimits: { maxMonitoredItemsPerCall: 100000 },
        },
    });
    await server.initialize();
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const folder = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Sim" });
    const variables = [];
    for (let i = 0; i < n; ++i) {
        variables.push(ns.addVariable({
            componentOf: folder,
            browseName: "T" + i,
            nodeId: "s=T" + i,
            dataType: "Double",
            value: { dataType: DataType.Double, value: 0 },
        }));
    }
    setInterval(() => {
        const now = new Date();
        const t = now.getTime() / 1000;
        for (let i = 0; i < n; ++i)
            variables[i].setValueFromSource({ dataType: DataType.Double, value: Math.sin(t + i) },
                                            StatusCodes.Good, now);
    }, 100);
    await server.start();
    console.log("READY");
    const stop = async () => { await server.shutdown(0); process.exit(0); };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
}
main().catch((e) => { console.error(e); process.exit(1); });
