// util.format and util.inspect in the style of Node.js, and the console object built
// on them. Evaluated once per job interpreter; `write(level, line)` is native.
(function (write) {
  'use strict';
  var maxDepth = 2;
  var identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

  function quote(s) {
    return "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n')
      .replace(/\r/g, '\\r').replace(/\t/g, '\\t') + "'";
  }

  function inspectKey(k) {
    return identifier.test(k) ? k : quote(k);
  }

  function functionText(f) {
    return f.name ? '[Function: ' + f.name + ']' : '[Function (anonymous)]';
  }

  function inspect(value, depth, seen) {
    depth = depth === undefined ? 0 : depth;
    seen = seen || [];
    switch (typeof value) {
      case 'string': return quote(value);
      case 'number': return (value === 0 && 1 / value < 0) ? '-0' : String(value);
      case 'function': return functionText(value);
      case 'object': break;
      default: return String(value);
    }
    if (value === null) return 'null';
    if (seen.indexOf(value) >= 0) return '[Circular]';
    if (value instanceof Date) return isNaN(value.getTime()) ? 'Invalid Date' : value.toISOString();
    if (value instanceof RegExp) return String(value);
    if (value instanceof Error) return value.stack ? String(value) + '\n' + value.stack : String(value);
    var isArray = Array.isArray(value);
    if (depth > maxDepth) return isArray ? '[Array]' : '[Object]';
    seen.push(value);
    var parts = [];
    var keys = Object.keys(value);
    if (isArray) {
      for (var i = 0; i < value.length; i++) parts.push(inspect(value[i], depth + 1, seen));
      keys = keys.filter(function (k) { return !/^(0|[1-9][0-9]*)$/.test(k); });
    }
    for (var j = 0; j < keys.length; j++) {
      parts.push(inspectKey(keys[j]) + ': ' + inspect(value[keys[j]], depth + 1, seen));
    }
    // Accessors of native objects live on the prototype; show them like own fields.
    if (!isArray && keys.length === 0) {
      var proto = Object.getPrototypeOf(value);
      if (proto && proto !== Object.prototype) {
        Object.getOwnPropertyNames(proto).forEach(function (k) {
          var d = Object.getOwnPropertyDescriptor(proto, k);
          if (d && d.get && d.enumerable) parts.push(inspectKey(k) + ': ' + inspect(value[k], depth + 1, seen));
        });
      }
    }
    seen.pop();
    if (parts.length === 0) return isArray ? '[]' : '{}';
    return isArray ? '[ ' + parts.join(', ') + ' ]' : '{ ' + parts.join(', ') + ' }';
  }

  function json(v) {
    try {
      return JSON.stringify(v);
    } catch (e) {
      if (/cyclic|circular/i.test(String(e.message))) return '[Circular]';
      throw e;
    }
  }

  function plain(v) {
    return typeof v === 'string' ? v : inspect(v);
  }

  function format(f) {
    var args = arguments;
    var next = 1;
    var out = '';
    if (typeof f === 'string') {
      out = f.replace(/%[sdifjoOc%]/g, function (spec) {
        if (spec === '%%') return '%';
        if (next >= args.length) return spec;
        var a = args[next++];
        switch (spec) {
          case '%s': return typeof a === 'object' && a !== null ? inspect(a, 1) : String(a);
          case '%d': return typeof a === 'object' ? 'NaN' : String(Number(a));
          case '%i': return typeof a === 'object' ? 'NaN' : String(parseInt(a, 10));
          case '%f': return String(parseFloat(a));
          case '%j': return json(a);
          case '%o': case '%O': return inspect(a);
          case '%c': return '';
        }
        return spec;
      });
    } else {
      next = 0;
    }
    for (; next < args.length; next++) out += (out === '' && next === 0 ? '' : ' ') + plain(args[next]);
    return out;
  }

  function writer(level) {
    return function () { write(level, format.apply(null, arguments)); };
  }

  var util = { format: format, inspect: function (v) { return inspect(v); } };
  var console = { log: writer(0), info: writer(0), debug: writer(0), warn: writer(1), error: writer(2) };
  return { util: util, console: console };
})
