// Reference client of the chain benchmark: one subscription at 100 ms publishing, every
// variable monitored at 100 ms sampling, the notifications-per-publish cap raised to hold all
// N; changes counted, latency from source time stamp to receipt. Creates MARKS/window-start and
// MARKS/window-end around the measured window and prints one summary line like the own client.
//   node client.js N PORT WARMUP SECONDS MARKS
"use strict";
const fs = require("fs");
const { OPCUAClient, AttributeIds, TimestampsToReturn, MessageSecurityMode, SecurityPolicy,
        ClientMonitoredItemGroup } = require("node-opcua");

async function main() {
    const [n, port, warmup, seconds] = process.argv.slice(2, 6).map(Number);
    const marks = process.argv[6];
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
    });
    await client.connect(`opc.tcp://127.0.0.1:${port}`);
    const session = await client.createSession();
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 100,
        requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: n,
        publishingEnabled: true,
        priority: 10,
    });
    const hist = new Uint32Array(200000);  // 0.1 ms buckets
    let counting = false, changes = 0;
    const t0 = Date.now();
    for (let first = 0; first < n; first += 10000) {
        const items = [];
        for (let i = first; i < Math.min(n, first + 10000); ++i)
            items.push({ nodeId: "ns=1;s=T" + i, attributeId: AttributeIds.Value });
        const group = ClientMonitoredItemGroup.create(subscription, items,
            { samplingInterval: 100, discardOldest: true, queueSize: 1 }, TimestampsToReturn.Both);
        group.on("changed", (item, dataValue) => {
            if (!counting) return;
            ++changes;
            const ms = Date.now() - dataValue.sourceTimestamp.getTime();
            hist[Math.min(hist.length - 1, Math.max(0, Math.round(ms * 10)))]++;
        });
        await new Promise((resolve, reject) => {
            group.once("initialized", resolve);
            group.once("err", reject);
        });
    }
    const addedMs = Date.now() - t0;
    await new Promise((r) => setTimeout(r, warmup * 1000));
    const cpu0 = process.cpuUsage();
    fs.writeFileSync(marks + "/window-start", "\n");
    const w0 = process.hrtime.bigint();
    counting = true;
    await new Promise((r) => setTimeout(r, seconds * 1000));
    counting = false;
    const elapsed = Number(process.hrtime.bigint() - w0) / 1e9;
    fs.writeFileSync(marks + "/window-end", "\n");
    const cpu = process.cpuUsage(cpu0);
    const pct = (q) => {
        if (changes === 0) return 0;
        const want = Math.floor(q * (changes - 1)) + 1;
        let seen = 0;
        for (let i = 0; i < hist.length; ++i) { seen += hist[i]; if (seen >= want) return i / 10; }
        return hist.length / 10;
    };
    console.log(`items=${n} added_ms=${addedMs} changes=${changes} seconds=${elapsed.toFixed(3)} ` +
                `median_ms=${pct(0.5).toFixed(1)} p99_ms=${pct(0.99).toFixed(1)} ` +
                `cpu_s=${((cpu.user + cpu.system) / 1e6).toFixed(3)} ` +
                `rss_kb=${Math.round(process.memoryUsage().rss / 1024)}`);
    await subscription.terminate();
    await session.close();
    await client.disconnect();
}
main().catch((e) => { console.error(e); process.exit(1); });
