// Holds what the script library offers at run time (the JSON that list_globals.js
// writes) against the declarations in types/ombrix.d.ts, through the TypeScript
// compiler's own view of them:
//   - every global the library defines is declared (standard ECMAScript and engine
//     globals aside), and every declared global exists, apart from the ones named in
//     `awaiting` below;
//   - every declared numeric constant has the value the library gives it;
//   - every member of the objects the library builds is declared on the matching
//     class or interface, and every declared member exists;
//   - every declared global, member and constructor carries a description.
// Usage: node compare_names.js names.json ombrix.d.ts
"use strict";
const fs = require("fs");
const ts = require("typescript");

const [namesFile, declarationFile] = process.argv.slice(2);
const runtime = JSON.parse(fs.readFileSync(namesFile, "utf8"));

// Declared for functions and constructors that are being added to the library; they
// may be missing at run time until they land (and must match once they do).
const awaiting = new Set([
  "SendMailViaSMTP", "SendToSlackWebHook", "SendSMSViaTwilio",
  "RemoteWatcher", "ComputeDiffForNotif",
  "GCSClient", "AmqpClient091", "AmqpClient10",
  "GeneratePGPKeys", "PGPEncryptFile", "PGPDecryptFile",
]);
// Globals of the engine itself that no TypeScript library declares.
const engineGlobals = new Set(["InternalError", "uneval", "WebAssembly", "globalThis", "undefined", "NaN", "Infinity"]);

const program = ts.createProgram([declarationFile], { lib: ["lib.esnext.d.ts"], types: [], noEmit: true });
const checker = program.getTypeChecker();
const source = program.getSourceFile(declarationFile);
const diagnostics = ts.getPreEmitDiagnostics(program);
const problems = diagnostics.map((d) => "declaration error: " + ts.flattenDiagnosticMessageText(d.messageText, "\n"));

const inScope = checker.getSymbolsInScope(source, ts.SymbolFlags.Value | ts.SymbolFlags.Type);
const declared = new Map();  // our globals: name -> symbol
const standard = new Set();  // what the ECMAScript library declares
for (const symbol of inScope) {
  const ours = (symbol.declarations || []).some((d) => d.getSourceFile() === source);
  if (ours) declared.set(symbol.name, symbol);
  else standard.add(symbol.name);
}
const isValue = (symbol) => (symbol.flags & ts.SymbolFlags.Value) !== 0;

// Globals.
for (const [name, info] of Object.entries(runtime.globals)) {
  const symbol = declared.get(name);
  if (symbol && isValue(symbol)) {
    const type = checker.getTypeOfSymbol(symbol);
    if (info.type === "number" && type.isNumberLiteral() && type.value !== info.value) {
      problems.push(`${name} is ${info.value} at run time but declared as ${type.value}`);
    }
    continue;
  }
  if (standard.has(name) || engineGlobals.has(name)) continue;
  problems.push(`global ${name} (${info.type}) is not declared in ombrix.d.ts`);
}
for (const [name, symbol] of declared) {
  if (!isValue(symbol)) continue;
  if (!(name in runtime.globals) && !awaiting.has(name)) {
    problems.push(`${name} is declared in ombrix.d.ts but the library does not define it`);
  }
}

// Members of the objects the library builds.
function declaredMembers(name) {
  const symbol = declared.get(name);
  if (!symbol) return null;
  let type;
  if (symbol.flags & ts.SymbolFlags.Class) {
    const constructorType = checker.getTypeOfSymbol(symbol);
    type = constructorType.getConstructSignatures()[0].getReturnType();
  } else {
    type = checker.getDeclaredTypeOfSymbol(symbol);
  }
  return new Set(checker.getPropertiesOfType(type).map((p) => p.name));
}
for (const [name, members] of Object.entries(runtime.objects)) {
  const wanted = declaredMembers(name);
  if (!wanted) {
    problems.push(`the library builds ${name} objects, but ombrix.d.ts declares no ${name}`);
    continue;
  }
  for (const member of members) {
    if (!wanted.has(member)) problems.push(`${name}.${member} is not declared in ombrix.d.ts`);
  }
  for (const member of wanted) {
    if (!members.includes(member)) problems.push(`${name}.${member} is declared but ${name} objects have no such member`);
  }
}

// Descriptions: each declared name, member and constructor has its one-line help.
const described = (symbol) => ts.displayPartsToString(symbol.getDocumentationComment(checker)).trim() !== "";
for (const [name, symbol] of declared) {
  if (!described(symbol)) problems.push(`${name} has no description`);
  if (!(symbol.flags & (ts.SymbolFlags.Class | ts.SymbolFlags.Interface))) continue;
  const type = checker.getDeclaredTypeOfSymbol(symbol);
  for (const member of checker.getPropertiesOfType(type)) {
    if (!described(member)) problems.push(`${name}.${member.name} has no description`);
  }
  if (symbol.flags & ts.SymbolFlags.Class) {
    for (const signature of checker.getTypeOfSymbol(symbol).getConstructSignatures()) {
      if (ts.displayPartsToString(signature.getDocumentationComment(checker)).trim() === "") {
        problems.push(`the constructor of ${name} has no description`);
      }
    }
  }
}

const checkedObjects = Object.keys(runtime.objects).length;
if (checkedObjects < 5) problems.push(`only ${checkedObjects} kinds of objects were listed: the listing job did not run as intended`);
for (const p of problems) console.log("FAIL: " + p);
console.log(`${Object.keys(runtime.globals).length} globals and ${checkedObjects} kinds of objects compared, ` +
            `${problems.length} problem(s)`);
process.exit(problems.length === 0 ? 0 : 1);
