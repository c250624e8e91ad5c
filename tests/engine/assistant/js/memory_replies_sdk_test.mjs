// The memory tools' replies say all that happened, each compared with what
// the brain holds afterwards (read back with memory_edges, memory_list,
// memory_context and memory_search), through the official MCP SDK:
//
//   node memory_replies_sdk_test.mjs <port> <token> <folder holding node_modules> <document folder>
//
// The harness seeds the brain with memories an older program stored with a
// type and relations in NFD (memory_replies_brain_seed.gremlin). Exit
// status 0 when every check passes, 1 otherwise.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [port, token, folder] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(folder, 'node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

let failures = 0;
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok' : 'FAILED'} - ${name}${ok || !detail ? '' : `: ${detail}`}`);
  if (!ok) failures++;
}

const client = new Client({ name: 'ostreldb-memory-replies', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
}));
const tool = async (name, args) => {
  const reply = await client.callTool({ name, arguments: args });
  return { isError: reply.isError === true, value: JSON.parse(reply.content[0].text) };
};
const said = (reply) => reply.value.message ?? reply.value.error;
// The reply is the text expected, with the error flag expected.
function expectReply(name, reply, text, isError = false) {
  check(name, reply.isError === isError && said(reply) === text, JSON.stringify(reply));
}
const edgesOf = async (name, args = {}) => (await tool('memory_edges', { name, ...args })).value.edges;
// The edges as [relation, direction, other end, properties] (the properties' keys in order).
const sorted = (object) => Object.fromEntries(Object.entries(object).sort(([a], [b]) => (a < b ? -1 : 1)));
const shown = (edges) =>
  JSON.stringify(edges.map((e) => [e.relation, e.direction, e.name, sorted(e.edge_properties)]));

const NFC_LIE = 'li\u00e9';
const NFD_LIE = 'lie\u0301';
const NFC_CAFE = 'Caf\u00e9';
const NFD_CAFE = 'Cafe\u0301';

try {
  // ---- Relation names and types in either Unicode form -------------------
  for (const name of ['E1', 'E2']) expectReply(`save ${name}`, await tool('memory_save', { name, type: 'T' }), 'Entity saved.');
  expectReply('relate: NFC relation', await tool('memory_relate', { source: 'E1', target: 'E2', relation: NFC_LIE }),
              'Relationship created.');
  expectReply('relate: the NFD form replaces the NFC edge',
              await tool('memory_relate', { source: 'E1', target: 'E2', relation: NFD_LIE }),
              'Relationship updated: it already existed, and its properties were replaced by those given.');
  check('read back: one edge, its relation in NFC', shown(await edgesOf('E1')) ===
        JSON.stringify([[NFC_LIE, 'out', 'E2', { weight: 1.0 }]]), shown(await edgesOf('E1')));
  check('read back: memory_edges finds it by the NFD form',
        (await edgesOf('E1', { relation: NFD_LIE })).length === 1);
  expectReply('unrelate: by the NFD form', await tool('memory_unrelate', { source: 'E1', target: 'E2', relation: NFD_LIE }),
              'Relationship removed.');
  check('read back: no edge left', (await edgesOf('E1')).length === 0, shown(await edgesOf('E1')));
  expectReply('relate: NFD relation alone', await tool('memory_relate', { source: 'E1', target: 'E2', relation: NFD_LIE }),
              'Relationship created.');
  check('read back: stored in NFC', shown(await edgesOf('E1')) ===
        JSON.stringify([[NFC_LIE, 'out', 'E2', { weight: 1.0 }]]), shown(await edgesOf('E1')));
  expectReply('unrelate: by the NFC form', await tool('memory_unrelate', { source: 'E1', target: 'E2', relation: NFC_LIE }),
              'Relationship removed.');

  // An older program's edges, stored in NFD, found by the NFC form.
  check('older edges: memory_edges by the NFC form',
        (await edgesOf('Old one', { relation: NFC_LIE })).length === 2, shown(await edgesOf('Old one')));
  expectReply('older edge: relate by the NFC form replaces it, naming what it lost',
              await tool('memory_relate', { source: 'Old one', target: 'Old two', relation: NFC_LIE }),
              "Relationship updated: it already existed, and its properties were replaced by those given; not " +
              "given again, so dropped: 'note'; 'weight' was not given, so it is 1.0 again (it was 0.5).");
  check('read back: one edge out, in NFC, and the older one in',
        shown(await edgesOf('Old one')) === JSON.stringify([[NFC_LIE, 'out', 'Old two', { weight: 1.0 }],
                                                            [NFD_LIE, 'in', 'Old two', { weight: 1.0 }]]),
        shown(await edgesOf('Old one')));
  expectReply('older edge: unrelate by the NFC form',
              await tool('memory_unrelate', { source: 'Old two', target: 'Old one', relation: NFC_LIE }),
              'Relationship removed.');
  check('read back: the older edge is gone', (await edgesOf('Old one', { direction: 'in' })).length === 0);

  // Types: stored in NFC, listed under either form, an older NFD one too.
  expectReply('save: a type in NFD', await tool('memory_save', { name: 'E3', type: NFD_CAFE }), 'Entity saved.');
  check('read back: the type is stored in NFC',
        (await tool('memory_context', { name: 'E3' })).value.entity.type === NFC_CAFE);
  for (const [form, type] of [['NFC', NFC_CAFE], ['NFD', NFD_CAFE]]) {
    const listed = (await tool('memory_list', { type })).value.results.map((r) => r.name);
    check(`memory_list: the type in ${form} lists both memories of it`,
          JSON.stringify(listed) === JSON.stringify(['E3', 'Old one']), JSON.stringify(listed));
  }

  // ---- A save that changes the type says so ------------------------------
  expectReply('save: Dup as Person', await tool('memory_save', { name: 'Dup', type: 'Person' }), 'Entity saved.');
  expectReply('save: Dup as Robot names both types', await tool('memory_save', { name: 'Dup', type: 'Robot' }),
              "Entity saved; its type was replaced: it was 'Person', it is now 'Robot'.");
  check('read back: Dup is a Robot', (await tool('memory_context', { name: 'Dup' })).value.entity.type === 'Robot');
  expectReply('save: the same type again', await tool('memory_save', { name: 'Dup', type: 'Robot' }), 'Entity saved.');
  expectReply('save: the same type in another form is no change',
              await tool('memory_save', { name: 'E3', type: NFD_CAFE }), 'Entity saved.');
  expectReply('save: a new type and an empty body',
              await tool('memory_save', { name: 'Dup', type: 'Android', body: '' }),
              "Entity saved; its type was replaced: it was 'Robot', it is now 'Android'; the empty body was not " +
              'stored, so its body stays as it was.');
  check('read back: Dup is an Android', (await tool('memory_context', { name: 'Dup' })).value.entity.type === 'Android');
  expectReply('batch: a type replaced is named',
              await tool('memory_save_batch', { entities: [{ name: 'Dup', type: 'Person' }, { name: 'E2', type: 'T' }] }),
              "2 of 2 entities saved; a type was replaced: 'Dup' was 'Android', is now 'Person'.");
  check('read back: Dup is a Person again',
        (await tool('memory_context', { name: 'Dup' })).value.entity.type === 'Person');

  // ---- A batch relation that replaces one names what it dropped ----------
  const relateText = await tool('memory_relate', { source: 'E1', target: 'E2', relation: 'r',
                                                   properties: { weight: 0.5, note: 'x' } });
  expectReply('relate: r with a weight and a note', relateText, 'Relationship created.');
  expectReply('batch: r again with another property',
              await tool('memory_save_batch', { entities: [], relations: [
                { source: 'E1', target: 'E2', relation: 'r', properties: { since: 2020 } }] }),
              "0 of 0 entities saved, 0 of 1 relations created, 1 updated; 'E1' -r-> 'E2' already existed, so it " +
              "was replaced with the properties given; not given again, so dropped: 'note'; 'weight' was not " +
              'given, so it is 1.0 again (it was 0.5).');
  check('read back: the edge holds what the batch gave', shown(await edgesOf('E1', { relation: 'r' })) ===
        JSON.stringify([['r', 'out', 'E2', { since: 2020, weight: 1.0 }]]), shown(await edgesOf('E1')));
  await tool('memory_relate', { source: 'E1', target: 'E3', relation: 's', properties: { tag: 'a' } });
  expectReply('batch: two replaced, each named with what it lost',
              await tool('memory_save_batch', { entities: [{ name: 'E1', type: 'T' }], relations: [
                { source: 'E1', target: 'E2', relation: 'r' },
                { source: 'E1', target: 'E3', relation: 's', properties: { tag: 'b' } }] }),
              "1 of 1 entities saved, 0 of 2 relations created, 2 updated; 'E1' -r-> 'E2', 'E1' -s-> 'E3' already " +
              "existed, so they were replaced with the properties given; of 'E1' -r-> 'E2': not given again, so " +
              "dropped: 'since'.");
  check('read back: both edges as the batch gave them', shown(await edgesOf('E1')) ===
        JSON.stringify([['r', 'out', 'E2', { weight: 1.0 }], ['s', 'out', 'E3', { tag: 'b', weight: 1.0 }]]),
        shown(await edgesOf('E1')));

  // ---- A batch with an entry that is no entity is refused by index -------
  // (a value of the wrong kind by the check of the tool's schema, the rest
  // by the tool), and nothing of it is written.
  const refusedBatches = [
    [[{ name: 'ok1', type: 'T' }, { name: 'nt' }],
     "'entities[1]' ('nt') has no 'type'; every entity needs a string name and type. Nothing was written."],
    [[{ name: 'ok1', type: 'T' }, { type: 'T' }],
     "'entities[1]' has no 'name'; every entity needs a string name and type. Nothing was written."],
    [[{ name: 'ok1', type: 'T' }, { name: 'nt', type: 5 }],
     "'entities[1].type' must be a string"],
    [[{ name: 7, type: 'T' }, { name: 'ok1', type: 'T' }], "'entities[0].name' must be a string"],
    [[{ name: 'ok1', type: 'T' }, '{"name": "broken"'],
     "'entities[1]' is a text that does not read as JSON (UnexpectedEndOfInput); every entity needs a string name " +
     'and type. Nothing was written.'],
    [[{ name: 'ok1', type: 'T' }, '{"name": "nt", "type": 5}'],
     "'entities[1]' ('nt') has a 'type' that is 5; every entity needs a string name and type. Nothing was written."],
    [[{ name: 'ok1', type: 'T' }, '{"type": "T"}'],
     "'entities[1]' has no 'name'; every entity needs a string name and type. Nothing was written."],
    [[{ name: 'ok1', type: 'T' }, 3], "'entities[1]' must be an object"],
    [[{ name: 'ok1', type: 'T' }, '[1]'],
     "'entities[1]' is a JSON text of a list, not an entity object; every entity needs a string name and type. " +
     'Nothing was written.'],
    [[{ name: 'ok1', type: 'T' }, { name: 'ok2', type: null }], "'entities[1].type' must be a string"],
    [[{ name: 'ok1', type: 'T' }, '{"name": "nb", "type": "T", "body": 42}'],
     "'entities[1]' ('nb') has a 'body' that is 42; a body must be a string. Nothing was written."],
  ];
  for (const [entities, text] of refusedBatches) {
    const reply = await tool('memory_save_batch', { entities, relations: [{ source: 'ok1', target: 'E1', relation: 'q' }] });
    expectReply(`batch refused: ${JSON.stringify(entities)}`, reply, text, true);
  }
  const listedAfter = (await tool('memory_list', { type: 'T' })).value.results.map((r) => r.name);
  check('read back: nothing of the refused batches was written',
        JSON.stringify(listedAfter) === JSON.stringify(['E1', 'E2']) &&
        (await edgesOf('E1', { relation: 'q', direction: 'in' })).length === 0, JSON.stringify(listedAfter));

  // ---- A refused edge property names the key or value and the rule --------
  const reserved = (key) => `'properties.${key}' is a reserved key: id, label, IN, OUT, inV, outV and timestamp ` +
      'name what every edge has of its own (its id, label, ends and time) and cannot be set; nothing was written.';
  const refusedProperties = [
    [{ label: 'x' }, reserved('label')],
    [{ id: 1 }, reserved('id')],
    [{ IN: 1 }, reserved('IN')],
    [{ OUT: 1 }, reserved('OUT')],
    [{ inV: 1 }, reserved('inV')],
    [{ timestamp: 1 }, reserved('timestamp')],
    [{ weight: -0.5 }, "'properties.weight' must be a number of at least 0; it is -0.5; nothing was written."],
    [{ weight: 'high' }, "'properties.weight' must be a number of at least 0; it is the text 'high'; nothing was " +
     'written.'],
    [{ count: -3 }, "'properties.count' is -3: the numbers of edge properties are 0 or more; nothing was written."],
    [{ count: 18446744073709551616 }, "'properties.count' is 18446744073709552000, past the largest whole number " +
     'an edge property holds (9223372036854775807); nothing was written.'],
    [{ 'a-b': 1 }, "'properties' has the key 'a-b', which is not a plain key: a key is 1 to 64 ASCII letters, " +
     'digits or underscores; nothing was written.'],
    [{ k: true }, "'properties.k' must be a string or a number; it is true; nothing was written."],
    [{ k: [1] }, "'properties.k' must be a string or a number; it is a list; nothing was written."],
    [null, "'properties' must be an object of edge properties; it is null; nothing was written."],
  ];
  const edgesBefore = shown(await edgesOf('E1'));
  for (const [properties, text] of refusedProperties) {
    expectReply(`relate refused: ${JSON.stringify(properties)}`,
                await tool('memory_relate', { source: 'E1', target: 'E2', relation: 'r', properties }), text, true);
    // The batch names the relation's index.
    expectReply(`batch refused: ${JSON.stringify(properties)}`,
                await tool('memory_save_batch', { entities: [], relations: [
                  { source: 'E1', target: 'E3', relation: 's' },
                  { source: 'E1', target: 'E2', relation: 'r', properties }] }),
                text.replace("'properties", "'relations[1].properties"), true);
  }
  check('read back: the edges stand as they were', shown(await edgesOf('E1')) === edgesBefore, shown(await edgesOf('E1')));
  expectReply('relate: an integer of 64 bits is written',
              await tool('memory_relate', { source: 'E1', target: 'E2', relation: 'big',
                                            properties: { count: 9007199254740991, weight: 0 } }),
              'Relationship created.');
  check('read back: the integer and the weight 0', shown(await edgesOf('E1', { relation: 'big' })) ===
        JSON.stringify([['big', 'out', 'E2', { count: 9007199254740991, weight: 0 }]]),
        shown(await edgesOf('E1', { relation: 'big' })));

  // ---- The exact name comes first among its case twins -------------------
  const twins = [
    ['ALPHA', 'Alpha', 'alpha'],
    ['file', '\ufb01le'],
    ['STRASSE', 'Stra\u00dfe', 'strasse'],
    ['CAF\u00c9', NFC_CAFE],
  ];
  for (const group of twins) {
    for (const name of group) await tool('memory_save', { name, type: 'Twin' });
  }
  const searches = [
    ['Alpha', 'Alpha'], ['ALPHA', 'ALPHA'], ['alpha', 'alpha'],
    ['\ufb01le', '\ufb01le'], ['file', 'file'],
    ['Stra\u00dfe', 'Stra\u00dfe'], ['STRASSE', 'STRASSE'], ['strasse', 'strasse'],
    [NFD_CAFE, NFC_CAFE], ['CAF\u00c9', 'CAF\u00c9'],
  ];
  for (const [query, first] of searches) {
    for (const limit of [20, 1]) {
      const found = (await tool('memory_search', { query, limit })).value.results;
      check(`memory_search ${JSON.stringify(query)} (limit ${limit}): the exact name first`,
            found[0]?.name === first && found[0]?.match === 'name', JSON.stringify(found.map((r) => r.name)));
    }
  }
  // Every twin is still found, the exact one first and the others after it.
  const alphas = (await tool('memory_search', { query: 'Alpha' })).value.results.map((r) => r.name);
  check('memory_search: every twin listed', JSON.stringify(alphas) === JSON.stringify(['Alpha', 'ALPHA', 'alpha']),
        JSON.stringify(alphas));
  const nextPage = (await tool('memory_search', { query: 'alpha', limit: 1, offset: 1 })).value.results.map((r) => r.name);
  check('memory_search: the next page goes on after the exact name', JSON.stringify(nextPage) === '["ALPHA"]',
        JSON.stringify(nextPage));
} catch (error) {
  console.log(`FAILED - ${error.stack ?? error}`);
  failures++;
} finally {
  await client.close();
}
console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
