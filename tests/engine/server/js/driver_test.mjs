// The official Gremlin JavaScript driver as a client of our server:
// script evaluation, traversals built with the driver's DSL, SASL PLAIN,
// refused writes, and what the driver decodes: edges, map keys, batches,
// status codes, unknown sources and null. The harness serves the "modern" graph with the users
// writer (run, add, drop) and reader (run only), authentication on.
//
//   node driver_test.mjs <port> <folder holding node_modules>

import { createRequire } from 'node:module';
import path from 'node:path';
import assert from 'node:assert/strict';

const [port, driverFolder] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(driverFolder), 'package.json'));
const gremlin = require('gremlin');

const { Client, DriverRemoteConnection } = gremlin.driver;
const { PlainTextSaslAuthenticator } = gremlin.driver.auth;
const { traversal, P, TextP, order, scope, column, direction, t, statics: __ } = gremlin.process;
const url = `ws://127.0.0.1:${port}/gremlin`;

const login = (user, password) => ({ authenticator: new PlainTextSaslAuthenticator(user, password) });
const sorted = (items) => [...items].sort();

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}: ${error && error.stack ? error.stack : error}`);
  }
}

async function refusedWith(promise, status) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.statusCode, status, `${error}`);
    return true;
  });
}

const writerClient = new Client(url, { ...login('writer', 'writer-pw'), traversalSource: 'g' });
const writerConnection = new DriverRemoteConnection(url, login('writer', 'writer-pw'));
const readerConnection = new DriverRemoteConnection(url, login('reader', 'reader-pw'));
const readerClient = new Client(url, login('reader', 'reader-pw'));
const g = traversal().withRemote(writerConnection);
const readerG = traversal().withRemote(readerConnection);

await check('script evaluation', async () => {
  const result = await writerClient.submit('g.V().count()');
  assert.equal(result.first(), 6);
});

await check('script with bindings', async () => {
  const result = await writerClient.submit("g.V().has('name', who).values('age')", { who: 'marko' });
  assert.deepEqual(result.toArray(), [29]);
});

await check('bytecode count', async () => {
  assert.equal(await g.V().hasLabel('person').count().next().then((r) => r.value), 4);
});

await check('predicates', async () => {
  assert.deepEqual(sorted(await g.V().has('age', P.gt(30)).values('name').toList()), ['josh', 'peter']);
  assert.deepEqual(sorted(await g.V().has('name', P.within('marko', 'josh')).values('name').toList()), ['josh', 'marko']);
  assert.deepEqual(await g.V().has('age', P.gt(27).and(P.lt(32))).values('name').toList(), ['marko']);
  assert.deepEqual(await g.V().has('name', TextP.startingWith('ma')).values('name').toList(), ['marko']);
});

await check('Order', async () => {
  const names = await g.V().hasLabel('person').order().by('age', order.desc).values('name').toList();
  assert.deepEqual(names, ['peter', 'josh', 'marko', 'vadas']);
});

await check('T', async () => {
  const marko = (await g.V().has('name', 'marko').project('id', 'label').by(t.id).by(t.label).next()).value;
  assert.equal(marko.get('label'), 'person');
  assert.equal(marko.get('id'), (await g.V().has('name', 'marko').id().next()).value);
  const counts = (await g.V().groupCount().by(t.label).next()).value;
  assert.equal(counts.get('person'), 4);
  assert.equal(counts.get('software'), 2);
});

await check('Scope', async () => {
  assert.equal((await g.V().hasLabel('person').values('age').fold().count(scope.local).next()).value, 4);
});

// Enums travel as their names and the steps read those names as they read
// the same strings: select() looks a Column name up as a label where one
// was given by as(), and otherwise takes a map's keys or values; mergeE
// takes its endpoints from 'from' and 'to' (a Direction's name is an
// ordinary property key there) and its label from T.label.
await check('Column and Direction', async () => {
  assert.deepEqual(sorted(await g.inject(column.keys, column.values).toList()), ['keys', 'values']);
  assert.deepEqual(sorted(await g.inject(direction.out, direction.in).toList()), ['IN', 'OUT']);
  const people = await g.V().hasLabel('person').as('keys').select(column.keys).values('name').toList();
  assert.deepEqual(sorted(people), ['josh', 'marko', 'peter', 'vadas']);
  const labels = await g.V().groupCount().by(t.label).select(column.keys).toList();
  assert.deepEqual(labels.map((keys) => [...keys].sort()), [['person', 'software']]);
});

// Map keys keep their kind: a groupCount by a number property is keyed by
// numbers, a number and the text of it are two keys, and a groupCount of
// vertices is keyed by the vertices.
await check('map keys keep their kind', async () => {
  const byAge = (await g.V().hasLabel('person').groupCount().by('age').next()).value;
  assert.deepEqual([...byAge.keys()].sort((a, b) => a - b), [27, 29, 32, 35]);
  assert.equal(byAge.get(29), 1);
  assert.equal(byAge.get('29'), undefined);
  const mixed = (await g.inject(1, '1').groupCount().next()).value;
  assert.deepEqual([...mixed.entries()].map(([key, count]) => [typeof key, count]).sort(), [['number', 1], ['string', 1]]);
  const bySoftware = (await g.V().hasLabel('software').groupCount().next()).value;
  assert.deepEqual([...bySoftware.keys()].map((key) => key.label), ['software', 'software']);
  const older = await g.V().hasLabel('person').groupCount().by('age').select(column.keys).unfold().is(P.gt(30)).toList();
  assert.deepEqual(older.sort((a, b) => a - b), [32, 35]);
});

await check('mergeE with T.label', async () => {
  const marko = (await g.V().has('name', 'marko').id().next()).value;
  const vadas = (await g.V().has('name', 'vadas').id().next()).value;
  const knows = (await g.V(marko).outE('knows').where(__.inV().hasId(vadas)).id().next()).value;
  const map = (entries) => new Map(entries);
  const merged = await g.mergeE(map([['from', marko], ['to', vadas], [t.label, 'knows']])).id().toList();
  assert.deepEqual(merged, [knows]);
  // The ends are read from 'from' and 'to' only: a map with Direction keys
  // is refused by name, not answered as if no edge matched.
  const byDirection = map([[direction.out, marko], [direction.in, vadas], [t.label, 'knows']]);
  await assert.rejects(g.mergeE(byDirection).toList(), (error) => {
    assert.equal(error.statusCode, 597, `${error}`);
    assert.match(error.statusMessage, /UnsupportedGremlinArgument/);
    return true;
  });
  assert.equal((await g.E().count().next()).value, 6);
});

await check('vertices and edges come back as elements', async () => {
  const vertex = (await g.V().has('name', 'marko').next()).value;
  assert.equal(vertex.label, 'person');
  const edge = (await g.V().has('name', 'marko').outE('created').next()).value;
  assert.equal(edge.label, 'created');
  assert.equal(edge.outV.id, vertex.id);
});

// What a Gremlin Server sends: an edge with its stored properties as
// Properties and both end labels; map keys as T and Direction.
await check('an edge with its properties and end labels', async () => {
  const edge = (await g.V().has('name', 'marko').outE('knows').where(__.inV().has('name', 'vadas')).next()).value;
  assert.equal(edge.label, 'knows');
  assert.equal(edge.inV.label, 'person');
  assert.equal(edge.outV.label, 'person');
  assert.ok(edge.properties.every((p) => p instanceof gremlin.structure.Property), `${edge.properties}`);
  const weights = edge.properties.filter((p) => p.key === 'weight');
  assert.deepEqual(weights.map((p) => p.value), [0.5]);
  const keys = edge.properties.map((p) => p.key);
  assert.equal(new Set(keys).size, keys.length, `${keys}`);
  const vertex = (await g.V().has('name', 'marko').properties('name').next()).value;
  assert.ok(vertex instanceof gremlin.structure.VertexProperty);
  assert.notEqual(vertex.id, null);
});

await check('elementMap() keys as t.id and t.label', async () => {
  const markoId = (await g.V().has('name', 'marko').id().next()).value;
  const row = (await g.V().has('name', 'marko').elementMap().next()).value;
  assert.equal(row.get(t.id), markoId);
  assert.equal(row.get(t.label), 'person');
  assert.equal(row.get('name'), 'marko');
  const edgeRow = (await g.V().has('name', 'marko').outE('created').elementMap().next()).value;
  assert.equal(edgeRow.get(t.label), 'created');
  assert.equal(edgeRow.get(direction.out).get(t.id), markoId);
  assert.equal(edgeRow.get(direction.in).get(t.label), 'software');
  const scriptRow = (await writerClient.submit("g.V().has('name', 'vadas').valueMap(true)")).first();
  assert.equal(scriptRow.get(t.label), 'person');
});

await check('a 10,000-value result arrives in batches', async () => {
  const script = 'g.V().both().both().both().both().both().both().both().both().both().limit(10000).id()';
  const statuses = [];
  let count = 0;
  await new Promise((resolve, reject) => {
    const stream = writerClient.stream(script, {}, { batchSize: 64 });
    stream.on('data', (batch) => {
      statuses.push(batch.length);
      count += batch.length;
    });
    stream.on('end', resolve);
    stream.on('error', reject);
  });
  assert.equal(count, 10000);
  assert.equal(statuses.length, Math.ceil(10000 / 64));
  assert.ok(statuses.slice(0, -1).every((n) => n === 64), `${statuses}`);
  assert.equal((await writerClient.submit(script)).length, 10000);
  const bytecodeIds = await g.V().both().both().both().both().both().both().both().both().both().limit(10000).id().toList();
  assert.equal(bytecodeIds.length, 10000);
});

await check("fail('x') gives status 597 with the text", async () => {
  await assert.rejects(g.V().fail('x').toList(), (error) => {
    assert.equal(error.statusCode, 597, `${error}`);
    assert.equal(error.statusMessage, 'x');
    return true;
  });
  await assert.rejects(writerClient.submit("g.V().fail('x')"), (error) => {
    assert.equal(error.statusCode, 597, `${error}`);
    assert.equal(error.statusMessage, 'x');
    return true;
  });
});

await check('an unknown alias is refused', async () => {
  const elsewhere = new DriverRemoteConnection(url, { ...login('writer', 'writer-pw'), traversalSource: 'nosuchdb' });
  await refusedWith(traversal().withRemote(elsewhere).V().count().next(), 499);
  await elsewhere.close();
  const client = new Client(url, { ...login('writer', 'writer-pw'), traversalSource: 'nosuchdb' });
  await refusedWith(client.submit('g.V().count()'), 499);
  await client.close();
});

await check('g.inject(null) gives null', async () => {
  assert.deepEqual(await g.inject(null).toList(), [null]);
  assert.deepEqual((await writerClient.submit('g.inject(null)')).toArray(), [null]);
});

await check('nested traversals', async () => {
  const names = await g.V().where(__.out('created').has('name', 'ripple')).values('name').toList();
  assert.deepEqual(names, ['josh']);
});

await check('writes with the write bit', async () => {
  await g.addV('city').property('name', 'lisbon').iterate();
  assert.equal((await g.V().hasLabel('city').count().next()).value, 1);
  await g.V().hasLabel('city').drop().iterate();
  assert.equal((await g.V().hasLabel('city').count().next()).value, 0);
});

await check('reader reads', async () => {
  assert.equal((await readerG.V().count().next()).value, 6);
  assert.equal((await readerClient.submit('g.E().count()')).first() >= 6, true);
});

await check('reader refused writes', async () => {
  await refusedWith(readerG.addV('city').iterate(), 403);
  await refusedWith(readerG.V().has('name', 'marko').property('age', 30).iterate(), 403);
  await refusedWith(readerG.V().drop().iterate(), 403);
  await refusedWith(readerClient.submit("g.addV('city')"), 403);
  assert.equal((await g.V().hasLabel('city').count().next()).value, 0);
});

await check('wrong password refused', async () => {
  const stranger = new Client(url, login('writer', 'wrong'));
  await refusedWith(stranger.submit('g.V().count()'), 401);
  await stranger.close();
});

await writerClient.close();
await readerClient.close();
await writerConnection.close();
await readerConnection.close();
console.log(failures === 0 ? 'all driver checks passed' : `${failures} driver check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
