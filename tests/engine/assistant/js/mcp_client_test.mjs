// The official Model Context Protocol TypeScript SDK as an assistant would
// use it, against the assistant server the harness started:
//
//   node mcp_client_test.mjs <port> <token> <folder holding node_modules> <document folder>
//
// Exit status 0 when every check passes, 1 otherwise.
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [port, token, folder, documents, harness] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(folder, 'node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const url = new URL(`http://127.0.0.1:${port}/mcp`);
let failures = 0;
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok' : 'FAILED'} - ${name}${ok || !detail ? '' : `: ${detail}`}`);
  if (!ok) failures++;
}

function connect(bearer) {
  const client = new Client({ name: 'ostreldb-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  return { client, transport, connected: client.connect(transport) };
}

// A connection that sends the start of a request and then nothing: its
// `closed` flag tells whether the server has ended it.
function openSilent(bytes) {
  const socket = net.connect(Number(port), '127.0.0.1');
  const silent = { socket, closed: false };
  socket.on('close', () => { silent.closed = true; });
  socket.on('error', () => {});
  socket.on('connect', () => socket.write(bytes));
  return new Promise((resolve) => socket.on('connect', () => resolve(silent)));
}

// A raw POST that announces `length` bytes and sends none: the status and
// the reply body.
function rawPostAnnouncing(length) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), '127.0.0.1');
    let reply = '';
    socket.on('data', (chunk) => { reply += chunk; });
    socket.on('error', reject);
    socket.on('end', () => {
      socket.destroy();
      const status = Number(reply.split(' ')[1]);
      resolve({ status, text: reply.slice(reply.indexOf('\r\n\r\n') + 4) });
    });
    socket.on('connect', () => socket.write(
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`));
  });
}

// Every property of a schema, nested ones too, has a description.
function undescribed(schema, where) {
  const missing = [];
  for (const [key, value] of Object.entries(schema?.properties ?? {})) {
    if (typeof value.description !== 'string' || value.description === '') missing.push(`${where}.${key}`);
    missing.push(...undescribed(value, `${where}.${key}`));
    if (value.items) missing.push(...undescribed(value.items, `${where}.${key}[]`));
  }
  return missing;
}

// A raw POST with the Host header of our choice.
function rawPost(host, bearer) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: '127.0.0.1',
        port: Number(port),
        method: 'POST',
        path: '/mcp',
        headers: { Host: host, Authorization: `Bearer ${bearer}`, 'Content-Type': 'application/json',
                   'Content-Length': Buffer.byteLength(body) },
      },
      (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      });
    request.on('error', reject);
    request.end(body);
  });
}

const expectedTools = [
  'memory_save', 'memory_save_batch', 'memory_relate', 'memory_unrelate', 'memory_edges', 'memory_supersede',
  'memory_search', 'memory_list', 'memory_hottest', 'memory_context', 'memory_forget', 'memory_relabel',
  'memory_query', 'note_add', 'note_list', 'note_done', 'list_sources', 'query_source', 'rag_status',
  'rag_list_documents', 'rag_begin_document', 'rag_read_sections', 'rag_submit_concepts', 'rag_search',
  'rag_forget_document',
];

try {
  const { client, transport, connected } = connect(token);
  await connected;
  check('initialize: protocol version', transport.protocolVersion === '2024-11-05', transport.protocolVersion);
  check('initialize: server info', client.getServerVersion()?.name === 'ostreldb-mcp',
        JSON.stringify(client.getServerVersion()));
  const instructions = client.getInstructions() ?? '';
  check('initialize: instructions', instructions.startsWith('## OstrelDB Memory Server') &&
        instructions.includes('## Document memory (RAG)\nWorkspace: SDK Test. '), instructions.slice(0, 80));
  check('initialize: tool capability', client.getServerCapabilities()?.tools?.listChanged === false);
  // This host gave no name of its own: the texts name no program.
  check('initialize: no host program named', !instructions.includes('OstrelDB Desktop') &&
        instructions.includes('it appears in the host program beside what it is about'), instructions);

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  check('tools/list: names in catalogue order', JSON.stringify(names) === JSON.stringify(expectedTools),
        JSON.stringify(names));
  const save = tools.find((tool) => tool.name === 'memory_save');
  check('tools/list: memory_save has about',
        JSON.stringify(Object.keys(save.inputSchema.properties)) === '["name","type","body","about"]');
  const bodyText = save.inputSchema.properties.body.description;
  check('tools/list: a body says the bound of one request',
        bodyText.includes('at most 16 MiB (16777216 bytes) in all') && !JSON.stringify(tools).includes('any size'),
        bodyText);

  const missing = tools.flatMap((tool) => undescribed(tool.inputSchema, tool.name));
  check('tools/list: every argument has a description', missing.length === 0, JSON.stringify(missing));
  check('tools/list: no host program named', !JSON.stringify(tools).includes('OstrelDB Desktop') &&
        tools.find((tool) => tool.name === 'note_add').description.includes('It appears in the host program'));
  check('tools/list: memory_query says it is disabled',
        tools.find((tool) => tool.name === 'memory_query').description.startsWith('Disabled'));

  // Six silent connections and a 16 MiB upload that never ends hold no one:
  // tools/list answers while every one of them is still open.
  const silent = [];
  for (let i = 0; i < 6; i++) silent.push(await openSilent('POST /mcp HTTP/1.1\r\n'));
  silent.push(await openSilent(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
                               `Content-Length: ${16 * 1024 * 1024}\r\n\r\n{"jsonrpc":"2.0",` + ' '.repeat(1 << 20)));
  const stillListed = await client.listTools();
  check('no stall: tools/list answers beside silent connections and a slow upload',
        stillListed.tools.length === tools.length && silent.every((connection) => !connection.closed),
        JSON.stringify(silent.map((connection) => connection.closed)));
  for (const connection of silent) connection.socket.destroy();

  const listed = await client.callTool({ name: 'query_source',
                                         arguments: { database: 'people', query: "g.V().values('name')" } });
  check('tools/call: query_source on a listed database',
        listed.isError === false && listed.content[0].text === '{"results": ["ann"]}', JSON.stringify(listed));

  const refused = await client.callTool({ name: 'query_source',
                                          arguments: { database: 'secret', query: 'g.V().count()' } });
  check('tools/call: query_source on an unlisted database is refused',
        refused.isError === true && refused.content[0].text ===
            '{"error": "That database is not a listed data source"}', JSON.stringify(refused));

  const misspelt = await client.callTool({ name: 'query_source',
                                           arguments: { database: 'people', query: 'g.V().outt()' } });
  check('tools/call: a query_source syntax error says where', misspelt.isError === true &&
        JSON.parse(misspelt.content[0].text).error === "UnrecognizedGremlinStep at position 6: no step named 'outt'",
        JSON.stringify(misspelt));

  const written = await client.callTool({ name: 'query_source',
                                          arguments: { database: 'people', query: "g.addV('person')" } });
  check('tools/call: a writing query is refused', written.isError === true, JSON.stringify(written));

  // A Markdown document of the chosen folder read into the brain, searched
  // and forgotten, as an assistant does it.
  const guide = path.join(documents, 'guide.md');
  const tool = async (name, args) => {
    const reply = await client.callTool({ name, arguments: args });
    return { isError: reply.isError, value: JSON.parse(reply.content[0].text) };
  };
  const begun = await tool('rag_begin_document', { path: guide });
  check('rag_begin_document: ready', !begun.isError && begun.value.status === 'ready' &&
        begun.value.sections.length === 2 && begun.value.detail === 'full', JSON.stringify(begun));
  const read = await tool('rag_read_sections', { path: guide, count: 20 });
  check('rag_read_sections: both sections', !read.isError && read.value.sections.length === 2 &&
        read.value.next === null && read.value.sections[1].text.startsWith('## The Gate'), JSON.stringify(read));
  const submitted = await tool('rag_submit_concepts', {
    path: guide, hash: begun.value.hash, extractor: 'sdk-test',
    sections: [
      { index: 0, summary: 'A garden hidden behind a wall.',
        concepts: [{ name: 'Hidden Garden', kind: 'place', aliases: ['Walled Garden'] }, 'Stone Wall'] },
      { index: 1, summary: 'The green iron gate of the garden.', concepts: ['Garden Gate', 'Hidden Garden'] },
    ],
    relations: [{ from: 'Garden Gate', to: 'Hidden Garden', type: 'part of' }],
  });
  check('rag_submit_concepts: complete', !submitted.isError && submitted.value.status === 'complete' &&
        submitted.value.sections_reported === 2 && submitted.value.concepts_linked === 4 &&
        submitted.value.relations_added === 1 && submitted.value.rejected.length === 0, JSON.stringify(submitted));
  const listedDocuments = await tool('rag_list_documents', {});
  check('rag_list_documents: ingested', !listedDocuments.isError &&
        JSON.stringify(listedDocuments.value.documents.map((d) => [d.path, d.status, d.detail])) ===
            JSON.stringify([[guide, 'ingested', 'full']]), JSON.stringify(listedDocuments));
  const found = await tool('rag_search', { query: 'walled garden gate' });
  check('rag_search: concept and sections', !found.isError && found.value.concepts[0]?.name === 'Hidden Garden' &&
        found.value.concepts[0].sections.length === 2 && found.value.sections.length === 2,
        JSON.stringify(found));
  const again = await tool('rag_begin_document', { path: guide });
  check('rag_begin_document: unchanged', !again.isError && again.value.status === 'unchanged' &&
        again.value.sections === 2, JSON.stringify(again));
  const status = await tool('rag_status', {});
  check('rag_status: counts', status.value.documents === 1 && status.value.documents_complete === 1 &&
        status.value.sections === 2 && status.value.concepts === 3 && status.value.relations === 1,
        JSON.stringify(status));
  const forgotten = await tool('rag_forget_document', { path: guide });
  check('rag_forget_document: forgotten', !forgotten.isError && forgotten.value.status === 'forgotten' &&
        forgotten.value.path === guide, JSON.stringify(forgotten));
  // A relative path is read in the chosen folders, never the host's
  // working directory; a path outside them is refused naming them.
  const relative = await tool('rag_begin_document', { path: 'guide.md' });
  check('rag_begin_document: a relative path in a chosen folder', !relative.isError &&
        relative.value.status === 'ready' && relative.value.path === guide, JSON.stringify(relative));
  const outside = await tool('rag_begin_document', { path: '/etc/hostname' });
  check('rag_begin_document: outside the chosen folders, naming them', outside.isError === true &&
        outside.value.error === `NotInAChosenFolder: '/etc/hostname' is in none of the chosen folders ` +
            `(the chosen folders are ${documents})`, JSON.stringify(outside));
  await tool('rag_forget_document', { path: guide });
  const empty = await tool('rag_status', {});
  check('rag_forget_document: nothing left', empty.value.documents === 0 && empty.value.sections === 0 &&
        empty.value.concepts === 0 && empty.value.relations === 0, JSON.stringify(empty));

  // Truthful replies: a name no memory has, and arguments of the wrong type,
  // are refused by name.
  const refusals = [
    ['memory_forget', { name: 'nobody' }, "No memory is named 'nobody'; nothing was changed."],
    ['memory_context', { name: 'nobody' }, "No memory is named 'nobody'."],
    ['memory_supersede', { name: 'nobody', type: 'T' }, "No memory is named 'nobody'; nothing was changed."],
    ['memory_save', { name: 'x', type: 'T', body: ['not', 'text'] }, "'body' must be a string"],
    ['rag_read_sections', { path: guide, from: '0' }, "'from' must be an integer"],
    ['memory_save', { name: `both ' and "`, type: 'T' },
     `'name' holds both an apostrophe (') and a double quote ("): the memory cannot store such a text whole; ` +
     'nothing was written. Leave one of them out.'],
  ];
  for (const [name, args, error] of refusals) {
    const answer = await tool(name, args);
    check(`refused: ${name} ${JSON.stringify(args)}`, answer.isError === true && answer.value.error === error,
          JSON.stringify(answer));
  }
  const none = await tool('memory_list', {});
  check('refused calls wrote nothing', none.value.total === 0, JSON.stringify(none));

  // Ranked, paged search by a word of the body.
  const entities = [];
  for (let i = 0; i < 25; i++) {
    entities.push({ name: `trip ${i}`, type: 'Event', body: `Day ${i} of the journey; we packed the lantern.` });
  }
  entities.push({ name: 'Lantern', type: 'Thing', body: 'An old brass lamp.' });
  const batch = await tool('memory_save_batch', { entities });
  check('memory_save_batch: saved', !batch.isError && batch.value.message === '26 of 26 entities saved.',
        JSON.stringify(batch));
  const first = await tool('memory_search', { query: 'LANTERN', limit: 10 });
  check('memory_search: exact name first, a page of 10', !first.isError && first.value.results.length === 10 &&
        first.value.results[0].name === 'Lantern' && first.value.results[1].match === 'text' &&
        first.value.total === 26 && first.value.next_offset === 10, JSON.stringify(first).slice(0, 400));
  const seen = new Set(first.value.results.map((result) => result.name));
  for (let offset = first.value.next_offset; offset !== null;) {
    const page = await tool('memory_search', { query: 'lantern', limit: 10, offset });
    page.value.results.forEach((result) => seen.add(result.name));
    offset = page.value.next_offset;
  }
  check('memory_search: the pages hold every match once', seen.size === 26, String(seen.size));

  // A batch of memories and relations in one call, as an assistant records
  // a session: every memory and every relation is there afterwards.
  const linked = [];
  for (let i = 0; i < 34; i++) linked.push({ source: `trip ${i % 25}`, target: 'Lantern', relation: `carried ${i}` });
  const withRelations = await tool('memory_save_batch', { entities: [{ name: 'Lantern', type: 'Thing' }],
                                                         relations: linked });
  check('memory_save_batch: memories and relations', !withRelations.isError &&
        withRelations.value.message === '1 of 1 entities saved, 34 of 34 relations created.',
        JSON.stringify(withRelations));
  const lanternEdges = await tool('memory_edges', { name: 'Lantern', direction: 'in' });
  check('memory_save_batch: the relations are there', !lanternEdges.isError && lanternEdges.value.edges.length === 34,
        JSON.stringify(lanternEdges).slice(0, 300));
  const hottest = await tool('memory_hottest', { n: 1 });
  check('memory_hottest: the memory saved twice first', !hottest.isError && hottest.value.results[0].name === 'Lantern',
        JSON.stringify(hottest));

  // Replies that say what happened: what was kept, what replaced what,
  // and refusals that name the argument or the tool.
  const emptyBody = await tool('memory_save', { name: 'Lantern', type: 'Thing', body: '' });
  check('memory_save: an empty body says the body was kept', !emptyBody.isError &&
        emptyBody.value.message === 'Entity saved; the empty body was not stored, so its body stays as it was.',
        JSON.stringify(emptyBody));
  const twice = await tool('memory_save_batch', { entities: [{ name: 'twin', type: 'T', body: 'one' },
                                                             { name: 'twin', type: 'T', body: 'two' }] });
  check('memory_save_batch: a name given twice is said to be replaced', !twice.isError &&
        twice.value.message === '2 of 2 entities saved; named more than once, so the last entry of each replaced ' +
            "the earlier ones: 'twin' (2 times) (1 memories written).", JSON.stringify(twice));
  // A relation given twice in one batch, a relation related again and an
  // empty body in a batch: each reply says what the brain then holds.
  const repeated = await tool('memory_save_batch', { entities: [], relations: [
    { source: 'trip 1', target: 'trip 2', relation: 'before', properties: { weight: 2, note: 'first' } },
    { source: 'trip 1', target: 'trip 2', relation: 'before', properties: { weight: 5 } }] });
  check('memory_save_batch: a relation given twice is said to be one', !repeated.isError &&
        repeated.value.message === '0 of 0 entities saved, 1 of 2 relations created; the same relation given more ' +
            "than once, so the last entry of each replaced the earlier ones: 'trip 1' -before-> 'trip 2' (2 times) " +
            '(1 relation stored).', JSON.stringify(repeated));
  const before = await tool('memory_edges', { name: 'trip 1', relation: 'before' });
  check('memory_save_batch: one edge, the last entry\'s', before.value.total === 1 &&
        JSON.stringify(before.value.edges[0].edge_properties) === '{"weight":5}', JSON.stringify(before));
  const updated = await tool('memory_relate', { source: 'trip 1', target: 'trip 2', relation: 'before',
                                                properties: { note: 'again' } });
  check('memory_relate: a related pair is said to be updated, with what went', !updated.isError &&
        updated.value.message === 'Relationship updated: it already existed, and its properties were replaced by ' +
            "those given; 'weight' was not given, so it is 1.0 again (it was 5).", JSON.stringify(updated));
  const after = await tool('memory_edges', { name: 'trip 1', relation: 'before' });
  check('memory_relate: the edge holds what was given', after.value.total === 1 &&
        after.value.edges[0].edge_properties.weight === 1 && after.value.edges[0].edge_properties.note === 'again',
        JSON.stringify(after));
  const batchAgain = await tool('memory_save_batch', { entities: [], relations: [
    { source: 'trip 1', target: 'trip 2', relation: 'before', properties: { weight: 3 } }] });
  check('memory_save_batch: a related pair is said to be updated, with what went', !batchAgain.isError &&
        batchAgain.value.message === "0 of 0 entities saved, 0 of 1 relations created, 1 updated; 'trip 1' " +
            "-before-> 'trip 2' already existed, so it was replaced with the properties given; not given again, " +
            "so dropped: 'note'.",
        JSON.stringify(batchAgain));
  const replaced = await tool('memory_edges', { name: 'trip 1', relation: 'before' });
  check('memory_save_batch: the one edge holds what was given', replaced.value.total === 1 &&
        JSON.stringify(replaced.value.edges[0].edge_properties) === '{"weight":3}', JSON.stringify(replaced));
  const keptBody = await tool('memory_save_batch', { entities: [{ name: 'trip 3', type: 'Event', body: '' }] });
  check('memory_save_batch: an empty body says the body was kept', !keptBody.isError &&
        keptBody.value.message === "1 of 1 entities saved; the empty body of 'trip 3' was not stored, so its body " +
            'stays as it was.', JSON.stringify(keptBody));
  const trip3 = await tool('memory_context', { name: 'trip 3' });
  check('memory_save_batch: the body is the one it had',
        trip3.value.entity.body === 'Day 3 of the journey; we packed the lantern.', JSON.stringify(trip3.value.entity));
  const blanks = [
    ['note_list', { limit: 0 }, "'limit' must be an integer from 1 to 200"],
    ['note_list', { limit: 201 }, "'limit' must be an integer from 1 to 200"],
    ['rag_search', { query: 'garden', limit: 0 }, "'limit' must be an integer from 1 to 20"],
    ['rag_search', { query: 'garden', limit: 1000 }, "'limit' must be an integer from 1 to 20"],
    ['rag_read_sections', { path: guide, count: 0 }, "'count' must be an integer from 1 to 20"],
    ['memory_save', { name: '', type: 'T' }, "'name' must not be empty or blank; nothing was written."],
    ['memory_save', { name: '   ', type: 'T' }, "'name' must not be empty or blank; nothing was written."],
    ['memory_save', { name: 'x', type: '' }, "'type' must not be empty or blank; nothing was written."],
    ['memory_relate', { source: 'twin', target: 'Lantern', relation: '' },
     "'relation' must not be empty or blank; nothing was written."],
    ['memory_relate', { source: 'twin', target: 'Lantern', relation: 'mentions' },
     "The relation name 'mentions' is reserved for the memory's own edges (reserved: mentions, about, annotates, " +
         'has_section, rag_related, CONTINUES); nothing was written'],
    ['memory_hottest', { n: 0 }, "'n' must be an integer of at least 1"],
    ['memory_hottest', { n: -1 }, "'n' must be an integer of at least 1"],
  ];
  for (const [name, args, error] of blanks) {
    const answer = await tool(name, args);
    check(`refused by name: ${name} ${JSON.stringify(args)}`, answer.isError === true && answer.value.error === error,
          JSON.stringify(answer));
  }
  const relateText = tools.find((t) => t.name === 'memory_relate').inputSchema.properties.relation.description;
  check('memory_relate: its text names the reserved relations',
        ['mentions', 'about', 'annotates', 'has_section', 'rag_related', 'CONTINUES'].every((r) => relateText.includes(r)),
        relateText);
  for (const direction of ['both', 'IN']) {
    const edges = await tool('memory_edges', { name: 'Lantern', direction });
    check(`memory_edges: direction ${direction}`, !edges.isError && edges.value.total === 34, JSON.stringify(edges).slice(0, 300));
  }
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
    check('an unknown tool is an invalid-params error naming it', false, 'answered');
  } catch (error) {
    check('an unknown tool is an invalid-params error naming it', error?.code === -32602 &&
          String(error?.message).includes('no_such_tool'), `${error?.code} ${error?.message}`);
  }

  // A lone surrogate (legal JSON text, but no character) is answered by the
  // request's id, as invalid params naming the argument, and writes nothing.
  try {
    await client.callTool({ name: 'memory_save', arguments: { name: 'surrogate probe \ud800', type: 'T' } });
    check('a lone surrogate is an invalid-params error naming the argument', false, 'answered');
  } catch (error) {
    check('a lone surrogate is an invalid-params error naming the argument', error?.code === -32602 &&
          String(error?.message).includes('"params.arguments.name" holds a lone surrogate (\\ud800)'),
          `${error?.code} ${error?.message}`);
  }
  const probed = await tool('memory_search', { query: 'surrogate probe' });
  check('a lone surrogate writes nothing', !probed.isError && probed.value.total === 0, JSON.stringify(probed));

  // Search words are words: a hyphenated or symbol-bearing word is one
  // word, matched whole or as a beginning, and case is folded fully.
  await tool('memory_save_batch', { entities: [
    { name: 'team-3 kickoff', type: 'Meeting', body: 'The first meeting of the third team.' },
    { name: 'team 3 lunch', type: 'Meeting', body: 'Lunch of team 3.' },
    { name: 'steam-3 engine', type: 'Thing', body: 'A model engine.' },
    { name: 'team-4 retro', type: 'Meeting', body: 'Looking back, with team-4.' },
    { name: 'C++ notes', type: 'Topic', body: 'Templates and the standard library.' },
    { name: 'COBOL notes', type: 'Topic', body: 'Records and copybooks.' },
    { name: 'Sisyphus', type: 'Myth', body: 'Ο Σίσυφος σπρώχνει τον βράχο.' },
    { name: 'Berlin', type: 'Place', body: 'Eine lange Straße im Osten.' },
  ] });
  const searches = [
    ['team-3', ['team-3 kickoff']],
    ['C++', ['C++ notes']],
    ['ΣΊΣΥΦΟΣ', ['Sisyphus']],
    ['σίσυφος', ['Sisyphus']],
    ['STRASSE', ['Berlin']],
  ];
  for (const [query, names] of searches) {
    const found = await tool('memory_search', { query });
    check(`memory_search: "${query}" finds exactly its memory`, !found.isError &&
          JSON.stringify(found.value.results.map((r) => r.name)) === JSON.stringify(names),
          JSON.stringify(found.value).slice(0, 400));
  }
  const prefix = await tool('memory_search', { query: 'tea' });
  check('memory_search: a word\'s beginning finds it', !prefix.isError && prefix.value.total === 3,
        JSON.stringify(prefix.value.results.map((r) => r.name)));

  // Names as a reader sees them: a name that shows nothing is refused as a
  // blank one is, a name in either Unicode form is one memory, and a
  // search finds a word by its parts and a name by its emoji.
  for (const invisible of ['\u00a0', '\u3000', '\u200b', '\u2060', '\ufeff', '\u200f']) {
    const answer = await tool('memory_save', { name: invisible, type: 'T' });
    check(`refused: a name of U+${invisible.codePointAt(0).toString(16).toUpperCase()} alone`, answer.isError === true &&
          answer.value.error === "'name' must not be empty or blank; nothing was written.", JSON.stringify(answer));
  }
  const composed = 'Caf\u00e9', decomposed = 'Cafe\u0301';
  await tool('memory_save', { name: composed, type: 'Place', body: 'first' });
  const otherForm = await tool('memory_save', { name: decomposed, type: 'Place', body: 'second' });
  check('memory_save: the other Unicode form updates the memory and says so', !otherForm.isError &&
        otherForm.value.message === 'Entity saved; a name given in another Unicode form was taken as ' +
            "'Caf\u00e9' (the existing memory).", JSON.stringify(otherForm));
  const cafes = await tool('memory_search', { query: decomposed });
  check('memory_search: one memory by either Unicode form', !cafes.isError && cafes.value.total === 1 &&
        cafes.value.results[0].name === composed && cafes.value.results[0].preview === 'second',
        JSON.stringify(cafes.value));
  const linkedAbout = await tool('memory_save', { name: 'Zoe\u0308', type: 'Person', about: ['Nothing Known'] });
  check('memory_save with about: a decomposed name is saved and linked as stored', !linkedAbout.isError &&
        linkedAbout.value.message.endsWith("taken as 'Zo\u00eb' (a new memory, stored in NFC).") &&
        linkedAbout.value.about?.unresolved?.[0] === 'Nothing Known', JSON.stringify(linkedAbout));
  await tool('memory_save_batch', { entities: [{ name: 'path.basename', type: 'Function' },
                                               { name: 'ship \u{1F6A2}', type: 'Thing' }] });
  for (const [query, name] of [['basename', 'path.basename'], ['\u{1F6A2}', 'ship \u{1F6A2}']]) {
    const found = await tool('memory_search', { query });
    check(`memory_search: "${query}" finds ${name}`, !found.isError && found.value.total === 1 &&
          found.value.results[0].name === name, JSON.stringify(found.value));
  }

  // Whole JSON in pages: a list too large for one answer ends at an item,
  // parses, and pages to its end with the tool's own arguments.
  const note = 'n'.repeat(20000);
  for (let i = 0; i < 60; i++) await tool('note_add', { text: `note ${i}\n${note}` });
  const noteIds = new Set();
  let notePages = 0;
  for (let offset = 0; offset !== null; notePages++) {
    const page = await client.callTool({ name: 'note_list', arguments: { limit: 200, offset } });
    const value = JSON.parse(page.content[0].text);
    value.notes.forEach((n) => noteIds.add(n.id));
    if (value.next_offset !== null && !String(value.more).includes(`offset ${value.next_offset}`)) notePages = 99;
    offset = value.next_offset;
  }
  check('note_list: a cut list parses and pages to its end', noteIds.size === 60 && notePages === 2,
        `${noteIds.size} notes in ${notePages} pages`);
  const hub = [];
  for (let i = 0; i < 2000; i++) hub.push({ source: 'twin', target: `spoke ${i % 100}`, relation: `r${i}` });
  const spokes = [];
  for (let i = 0; i < 100; i++) spokes.push({ name: `spoke ${i}`, type: 'Spoke' });
  const hubbed = await tool('memory_save_batch', { entities: spokes, relations: hub });
  check('memory_save_batch: 2,000 relations from one source', !hubbed.isError &&
        hubbed.value.message === '100 of 100 entities saved, 2000 of 2000 relations created.', JSON.stringify(hubbed));
  const edgeKeys = new Set();
  for (let offset = 0; offset !== null;) {
    const page = await tool('memory_edges', { name: 'twin', direction: 'out', limit: 1000, offset });
    page.value.edges.forEach((e) => edgeKeys.add(`${e.relation}>${e.name}`));
    offset = page.value.next_offset;
  }
  check('memory_edges: pages to its end', edgeKeys.size === 2000, String(edgeKeys.size));

  // Bounded answers: a large body comes in parts, a request over 16 MiB is
  // refused with a JSON-RPC error the client can show.
  const large = 'x'.repeat(700 * 1024) + ' middle ' + 'y'.repeat(700 * 1024);
  const savedLarge = await tool('memory_save', { name: 'large', type: 'Doc', body: large });
  check('memory_save: a large body', !savedLarge.isError, JSON.stringify(savedLarge));
  const part = await tool('memory_context', { name: 'large' });
  check('memory_context: the body in parts', !part.isError && part.value.entity.body.length === 256 * 1024 &&
        part.value.entity.body_bytes === large.length && part.value.entity.body_next_offset === 256 * 1024,
        JSON.stringify(part.value.entity).slice(0, 200));
  const tooLarge = await rawPostAnnouncing(16 * 1024 * 1024 + 1);
  const tooLargeReply = JSON.parse(tooLarge.text || '{}');
  check('413: a JSON-RPC error with the reason', tooLarge.status === 413 &&
        tooLargeReply.error?.message?.includes('16777216 bytes'), `${tooLarge.status} ${tooLarge.text}`);

  await client.ping();
  check('ping', true);
  await client.close();
} catch (error) {
  check('session', false, error?.stack ?? String(error));
}

try {
  const { connected } = connect('not-the-token-at-all');
  await connected;
  check('bad token: refused', false, 'connected');
} catch (error) {
  // The SDK's StreamableHTTPError carries the HTTP status as its code.
  check('bad token: refused with 401', error?.code === 401, `${error?.code} ${error?.message ?? error}`);
}

check('bad token: raw status 401', (await rawPost(`127.0.0.1:${port}`, 'not-the-token-at-all')) === 401);
check('wrong Host: 403', (await rawPost(`evil.example:${port}`, token)) === 403);
check('good Host and token: 200', (await rawPost(`localhost:${port}`, token)) === 200);

// A host that starts the server and returns from main without stopping it
// ends (the harness in its "host exits" mode).
if (harness) {
  const code = await new Promise((resolve) => {
    const child = spawn(harness, ['--host-exits', path.join(documents, '..', 'host-exits')], { stdio: 'inherit' });
    child.on('exit', (status) => resolve(status));
  });
  check('a host that exits without stopping the server ends', code === 0, String(code));
}

process.exit(failures === 0 ? 0 : 1);
