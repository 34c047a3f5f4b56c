// Drives a running `ombrix serve` through every documented operation and holds each
// answer against src/api/openapi.json: the status must be one the operation lists, and
// a JSON body must match that response's schema, with no member the schema does not
// name. At the end every documented operation must have been exercised.
// Usage: node openapi_conformance.js BASE_URL CA_CERT OPENAPI_JSON SCRATCH_DIR
"use strict";
const fs = require("fs");
const https = require("https");
const path = require("path");
const Ajv2020 = require("ajv/dist/2020");

const [base, caFile, docFile, scratch] = process.argv.slice(2);
const ca = fs.readFileSync(caFile);
const doc = JSON.parse(fs.readFileSync(docFile, "utf8"));

// Object schemas that name their members admit no others.
function closeObjects(node) {
  if (Array.isArray(node)) return node.forEach(closeObjects);
  if (!node || typeof node !== "object") return;
  if (node.type === "object" && node.properties && !("additionalProperties" in node)) {
    node.unevaluatedProperties = false;
  }
  Object.values(node).forEach(closeObjects);
}
const strictDoc = JSON.parse(JSON.stringify(doc));
closeObjects(strictDoc.components.schemas);
closeObjects(strictDoc.paths);
closeObjects(strictDoc.components.responses);
const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema({ $id: "ombrix", components: strictDoc.components, paths: strictDoc.paths });

const problems = [];
const exercised = new Set();

function pointer(...parts) {
  return parts.map((p) => String(p).replace(/~/g, "~0").replace(/\//g, "~1")).join("/");
}

// The documented response of an operation for a status, following a $ref.
function documented(method, template, status) {
  const operation = (doc.paths[template] || {})[method.toLowerCase()];
  if (!operation) return { missing: `${method} ${template} is not documented` };
  let response = operation.responses[String(status)];
  let where = pointer("#", "paths", template, method.toLowerCase(), "responses", status);
  if (!response) return { missing: `${method} ${template} answered ${status}, which is not documented` };
  if (response.$ref) {
    where = response.$ref;
    response = response.$ref.split("/").slice(1).reduce((o, k) => o[k.replace(/~1/g, "/").replace(/~0/g, "~")], doc);
  }
  return { response, where };
}

function request(method, target, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const req = https.request(base + target, { method, ca, headers: { ...headers, ...(data ? { "Content-Type": "application/json" } : {}) } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString("utf8") }));
      });
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// One call: `template` is the documented path, `target` the concrete one.
async function call(method, template, target, options = {}) {
  const answer = await request(method, target, options);
  exercised.add(`${method.toLowerCase()} ${template}`);
  const label = `${method} ${target} -> ${answer.status}`;
  if (options.expect !== undefined && answer.status !== options.expect) {
    problems.push(`${label}, expected ${options.expect}: ${answer.text}`);
  }
  const { response, where, missing } = documented(method, template, answer.status);
  if (missing) {
    problems.push(missing + ": " + answer.text);
    return answer;
  }
  const type = String(answer.headers["content-type"] || "").split(";")[0];
  if (answer.text !== "" && response.content && !response.content[type]) {
    problems.push(`${label}: content type ${type} is not documented (${Object.keys(response.content)})`);
  }
  if (type === "application/json" && answer.text !== "") {
    answer.json = JSON.parse(answer.text);
    const media = (response.content || {})["application/json"];
    if (media && media.schema) {
      const validate = ajv.getSchema("ombrix" + where + pointer("", "content", "application/json", "schema"));
      if (!validate(answer.json)) {
        problems.push(`${label}: body does not match ${where}: ${ajv.errorsText(validate.errors)}\n  ${answer.text}`);
      }
    }
  }
  return answer;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const basic = (user, pass) => ({ Authorization: "Basic " + Buffer.from(`${user}:${pass}`).toString("base64") });

  await call("GET", "/init", "/init", { expect: 200 });
  await call("GET", "/v1/adm/info", "/v1/adm/info", { expect: 422 });
  await call("POST", "/init", "/init", { body: { user: "admin", pass: "first-pass" }, expect: 200 });
  await call("POST", "/init", "/init", { body: { user: "admin", pass: "first-pass" }, expect: 409 });
  await call("GET", "/init", "/init", { expect: 200 });
  await call("GET", "/", "/", { expect: 307 });
  await call("GET", "/openapi.json", "/openapi.json", { expect: 200 });
  await call("GET", "/metrics", "/metrics", { expect: 200 });
  await call("GET", "/login", "/login", { headers: basic("admin", "wrong"), expect: 401 });
  const login = await call("GET", "/login", "/login", { headers: basic("admin", "first-pass"), expect: 200 });
  const H = { Authorization: "Bearer " + login.json.token };
  const adm = (method, template, target, options = {}) => call(method, template, target, { ...options, headers: H });

  await call("GET", "/v1/adm/info", "/v1/adm/info", { headers: {}, expect: 400 });
  await adm("GET", "/v1/adm/info", "/v1/adm/info", { expect: 200 });
  await adm("GET", "/v1/adm/gauges", "/v1/adm/gauges", { expect: 200 });
  await adm("POST", "/v1/adm/syntaxchecker", "/v1/adm/syntaxchecker", { body: { scriptCode: "Log('x'" }, expect: 200 });

  // Administrators.
  const admins = "/v1/adm/administrators", admin = admins + "/{username}";
  await adm("GET", admins, admins, { expect: 200 });
  await adm("POST", admins, admins, { body: { user: "operator", pass: "second-pass" }, expect: 201 });
  await adm("POST", admins, admins, { body: { user: "operator", pass: "second-pass" }, expect: 409 });
  await adm("POST", admins, admins, { body: "{not json", expect: 400 });
  await adm("GET", admin, admins + "/operator", { expect: 200 });
  await adm("GET", admin, admins + "/nobody", { expect: 404 });
  await adm("PUT", admin, admins + "/operator", { body: { user: "operator", pass: "third-pass" }, expect: 200 });
  await adm("PUT", admin, admins + "/nobody", { body: { user: "nobody", pass: "x" }, expect: 403 });
  await adm("DELETE", admin, admins + "/operator", { expect: 200 });
  await adm("DELETE", admin, admins + "/operator", { expect: 404 });
  await adm("DELETE", admin, admins + "/admin", { expect: 403 });

  // API keys.
  const keys = "/v1/adm/apikeys", key = keys + "/{key}";
  const created = await adm("POST", keys, keys, { body: {}, expect: 201 });
  const apiKey = created.json.apiKey.key;
  await adm("POST", keys, keys, { body: { whiteList: ["not-an-address"] }, expect: 400 });
  await adm("GET", keys, keys, { expect: 200 });
  await adm("GET", key, `${keys}/${apiKey}`, { expect: 200 });
  await adm("PUT", key, `${keys}/${apiKey}`, { body: { key: apiKey, whiteList: ["127.0.0.0/8", "::1"] }, expect: 200 });
  await adm("PUT", key, `${keys}/${apiKey}`, { body: { key: "x".repeat(40), whiteList: [] }, expect: 400 });

  // Secrets.
  const secrets = "/v1/adm/secrets", secret = secrets + "/{secret}";
  await adm("POST", secrets, secrets, { body: { name: "pw", secret: "s3cr3t" }, expect: 201 });
  await adm("GET", secrets, secrets, { expect: 200 });
  await adm("GET", secret, secrets + "/pw", { expect: 200 });
  await adm("PUT", secret, secrets + "/pw", { body: { name: "pw", secret: "n3w" }, expect: 200 });
  await adm("DELETE", secret, secrets + "/pw", { expect: 200 });

  // Scripts and their export.
  const scripts = "/v1/adm/scripts", script = scripts + "/{scriptid}";
  const code = "Log('hello ' + Params('who'))";
  const stored = await adm("POST", scripts, scripts, {
    body: { id: "", scriptType: 0, description: "hello", scriptCode: code, acceptedParams: ["who"] }, expect: 201 });
  const id = stored.json.script.id;
  const broken = await adm("POST", scripts, scripts, { body: { scriptType: 0, description: "broken", scriptCode: "Log(" }, expect: 201 });
  const spin = await adm("POST", scripts, scripts, { body: { scriptType: 0, description: "spin", scriptCode: "while (true) { Sleep(50); }" }, expect: 201 });
  await adm("POST", scripts, scripts, { body: { id: "abc", scriptCode: code }, expect: 400 });
  await adm("GET", scripts, scripts, { expect: 200 });
  await adm("GET", script, `${scripts}/${id}`, { expect: 200 });
  await adm("PUT", script, `${scripts}/${id}`, { body: { id, scriptType: 0, scriptTypeStr: "JavaScript", description: "hi", scriptCode: code, acceptedParams: ["who"] }, expect: 200 });
  await adm("GET", "/v1/adm/exports/scripts/{scriptid}", `/v1/adm/exports/scripts/${id}`, { expect: 200 });
  await adm("GET", "/v1/adm/exports/scripts/{scriptid}", "/v1/adm/exports/scripts/nosuchscript000", { expect: 404 });

  // Jobs of an administrator.
  const jobs = "/v1/adm/jobs", job = jobs + "/{jobid}";
  const run = await adm("POST", jobs, jobs, { body: { jobType: "SCRIPT", scriptId: id, params: [{ name: "who", value: "there" }] }, expect: 201 });
  await adm("POST", jobs, jobs, { body: { jobType: "SCRIPT", scriptId: broken.json.script.id }, expect: 200 });
  await adm("POST", jobs, jobs, { body: { jobType: "SCRIPT", scriptId: "nosuchscript000" }, expect: 404 });
  await adm("POST", jobs, jobs, { body: { jobType: "ZIP" }, expect: 400 });
  for (let i = 0; i < 100; i++) {
    const one = await adm("GET", job, `${jobs}/${run.json.jobID}`, { expect: 200 });
    if (one.json && one.json.jobStatus >= 100) break;
    await sleep(50);
  }
  const endless = await adm("POST", jobs, jobs, { body: { jobType: "SCRIPT", scriptId: spin.json.script.id }, expect: 201 });
  await adm("GET", jobs, jobs, { expect: 200 });
  await adm("GET", jobs, jobs + "?minstatus=100", { expect: 200 });
  await adm("DELETE", job, `${jobs}/${endless.json.jobID}`, { expect: 200 });
  await adm("DELETE", job, `${jobs}/nosuchjob`, { expect: 404 });
  await adm("GET", job, `${jobs}/nosuchjob`, { expect: 404 });
  await adm("DELETE", jobs, jobs, { expect: 200 });

  // Jobs of an API key, one of them from a script file.
  const K = { "X-API-Key": apiKey };
  const file = path.join(scratch, "job.js");
  fs.writeFileSync(file, "Log('from a file')\n");
  await call("POST", "/v1/jobs", "/v1/jobs", { headers: K, body: { jobType: "FILE", fileName: file }, expect: 201 });
  await call("POST", "/v1/jobs", "/v1/jobs", { headers: K, body: { jobType: "FILE", fileName: file + ".missing" }, expect: 400 });
  await call("POST", "/v1/jobs", "/v1/jobs", { headers: {}, body: { jobType: "FILE", fileName: file }, expect: 403 });
  const keyRun = await call("POST", "/v1/jobs", "/v1/jobs", { headers: K, body: { jobType: "SCRIPT", scriptId: id }, expect: 201 });
  await call("GET", "/v1/jobs/{jobid}", `/v1/jobs/${keyRun.json.jobID}`, { headers: K, expect: 200 });
  await call("GET", "/v1/jobs/{jobid}", "/v1/jobs/nosuchjob", { headers: K, expect: 404 });
  await call("DELETE", "/v1/jobs/{jobid}", `/v1/jobs/${keyRun.json.jobID}`, { headers: K, expect: 200 });

  // Cron entries.
  const crons = "/v1/adm/cronjobs", cron = crons + "/{jobid}";
  const entry = await adm("POST", crons, crons, { body: { cronDef: "0 3 * * *", jobType: "SCRIPT", scriptId: id }, expect: 201 });
  await adm("POST", crons, crons, { body: { cronDef: "not a schedule", jobType: "SCRIPT", scriptId: id }, expect: 409 });
  await adm("GET", crons, crons, { expect: 200 });
  await adm("GET", cron, `${crons}/${encodeURIComponent(entry.json.job.ID)}`, { expect: 200 });
  await adm("DELETE", cron, `${crons}/${encodeURIComponent(entry.json.job.ID)}`, { expect: 200 });
  await adm("DELETE", cron, `${crons}/nosuchentry`, { expect: 404 });

  // Clean-up deletions, then the end of the session.
  for (const s of [id, broken.json.script.id, spin.json.script.id]) {
    await adm("DELETE", script, `${scripts}/${s}`, { expect: 200 });
  }
  await adm("DELETE", key, `${keys}/${apiKey}`, { expect: 200 });
  await adm("GET", "/logout", "/logout", { expect: 200 });
  await adm("GET", "/v1/adm/info", "/v1/adm/info", { expect: 401 });

  for (const [template, item] of Object.entries(doc.paths)) {
    for (const method of Object.keys(item)) {
      if (!exercised.has(`${method} ${template}`)) problems.push(`${method.toUpperCase()} ${template} was not exercised`);
    }
  }
}

main().then(() => {
  for (const p of problems) console.log("FAIL: " + p);
  console.log(`${exercised.size} operations exercised, ${problems.length} problem(s)`);
  process.exit(problems.length === 0 ? 0 : 1);
}, (error) => {
  console.log("FAIL: " + (error.stack || error));
  process.exit(1);
});
