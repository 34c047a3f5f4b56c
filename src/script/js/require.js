// CommonJS `require` for job scripts. Resolution and file reading are native
// (`resolve(fromDir, name)` gives "builtin:NAME" or a file path, or throws);
// compilation wraps a module's source in function (exports, require, module,
// __filename, __dirname) so that errors point at the module's own lines.
(function (resolve, readText, compile, builtins) {
  'use strict';
  var cache = {};

  function dirname(path) {
    var at = path.lastIndexOf('/');
    return at <= 0 ? (at === 0 ? '/' : '.') : path.slice(0, at);
  }

  function makeRequire(fromDir) {
    return function require(name) {
      var resolved = resolve(fromDir, String(name));
      if (resolved.indexOf('builtin:') === 0) return builtins[resolved.slice(8)];
      if (Object.prototype.hasOwnProperty.call(cache, resolved)) return cache[resolved].exports;
      var module = { id: resolved, filename: resolved, loaded: false, exports: {} };
      cache[resolved] = module;
      try {
        if (/\.json$/.test(resolved)) {
          module.exports = JSON.parse(readText(resolved));
        } else {
          var body = compile(resolved, readText(resolved));
          body.call(module.exports, module.exports, makeRequire(dirname(resolved)), module, resolved,
                    dirname(resolved));
        }
      } catch (e) {
        delete cache[resolved];
        throw e;
      }
      module.loaded = true;
      return module.exports;
    };
  }

  return makeRequire;
})
