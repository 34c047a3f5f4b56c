// Small building blocks the pages share.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

// Loads data with `load` now, again when `deps` change, and every `every` ms when given.
// Failures are kept as text; a failed refresh keeps the data last shown.
export function useLoad(load, deps = [], every = 0) {
  const [state, setState] = useState({ data: undefined, error: '', loading: true });
  const alive = useRef(true);
  const run = useCallback(async () => {
    try {
      const data = await load();
      if (alive.current) setState({ data, error: '', loading: false });
    } catch (e) {
      if (alive.current) setState((s) => ({ ...s, error: e.message, loading: false }));
    }
  }, deps);
  useEffect(() => {
    alive.current = true;
    run();
    let timer;
    if (every) timer = setInterval(() => document.visibilityState === 'visible' && run(), every);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [run, every]);
  return { ...state, reload: run };
}

export function ErrorText({ error }) {
  if (!error) return null;
  return <p class="alert error" role="alert">{error}</p>;
}

export function Notice({ text }) {
  if (!text) return null;
  return <p class="alert ok" role="status">{text}</p>;
}

// A page's last error and notice. `attempt(action)` clears both and runs `action`: the
// text it returns becomes the notice (and `list` is loaded again), a failure is shown in
// words. It answers whether the action succeeded.
export function usePageStatus(list) {
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const changed = (text) => {
    setError('');
    setNotice(text);
    list.reload();
  };
  const attempt = async (action) => {
    setError('');
    setNotice('');
    try {
      const text = await action();
      if (text) changed(text);
      return true;
    } catch (err) {
      setError(err.message);
      return false;
    }
  };
  return { error, notice, setError, changed, attempt };
}

// A button that opens an in-place form for a new write-only value (a password, a
// secret). `save(value)` stores it and answers the notice to show.
export function ReplaceValue({ openLabel, fieldLabel, maxLength, emptyMessage, save, onDone, onError }) {
  const [open, setOpen] = useState(false);
  const [value, setValue] = useState('');
  if (!open) return <button type="button" onClick={() => setOpen(true)}>{openLabel}</button>;
  const submit = async (e) => {
    e.preventDefault();
    if (emptyMessage && !value) return onError(emptyMessage);
    try {
      const text = await save(value);
      setValue('');
      setOpen(false);
      onDone(text);
    } catch (err) {
      onError(err.message);
    }
  };
  return (
    <form onSubmit={submit} class="inline-form">
      <label>
        {fieldLabel}
        <input type="password" autocomplete="new-password" maxLength={maxLength} value={value}
          onInput={(e) => setValue(e.currentTarget.value)} />
      </label>
      <button type="submit" class="primary">Save</button>
      <button type="button" onClick={() => { setValue(''); setOpen(false); }}>Cancel</button>
    </form>
  );
}

// A button that asks once more, in place, before doing something that cannot be undone.
export function ConfirmButton({ label, question, confirmLabel, onConfirm, class: cls = 'danger', disabled }) {
  const [asking, setAsking] = useState(false);
  const yes = useRef(null);
  useEffect(() => {
    if (asking && yes.current) yes.current.focus();
  }, [asking]);
  if (!asking) {
    return (
      <button type="button" class={cls} disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <span class="confirm" role="group" aria-label={question}>
      <span>{question}</span>{' '}
      <button type="button" class="danger" ref={yes} onClick={() => { setAsking(false); onConfirm(); }}>
        {confirmLabel || `Yes, ${label.toLowerCase()}`}
      </button>{' '}
      <button type="button" onClick={() => setAsking(false)}>Cancel</button>
    </span>
  );
}

// A heading that receives the focus when the page opens, so that screen readers announce it.
export function PageTitle({ children }) {
  const ref = useRef(null);
  useEffect(() => {
    if (ref.current) ref.current.focus();
  }, []);
  return <h1 tabIndex={-1} ref={ref}>{children}</h1>;
}

// Job parameters: one field per accepted name, plus any number of other name/value pairs.
export function ParamsEditor({ accepted = [], value, onChange, idPrefix }) {
  const named = Object.fromEntries(value.filter((p) => accepted.includes(p.name)).map((p) => [p.name, p.value]));
  const extra = value.filter((p) => !accepted.includes(p.name));
  const update = (nextNamed, nextExtra) => {
    const list = accepted.filter((n) => nextNamed[n] !== undefined && nextNamed[n] !== '')
      .map((n) => ({ name: n, value: nextNamed[n] }));
    onChange([...list, ...nextExtra]);
  };
  return (
    <fieldset class="params">
      <legend>Parameters</legend>
      {accepted.length === 0 && <p class="hint">The script declares no accepted parameters; add any below.</p>}
      {accepted.map((name) => (
        <label key={name}>
          {name}
          <input
            id={`${idPrefix}-param-${name}`}
            name={`param-${name}`}
            value={named[name] || ''}
            onInput={(e) => update({ ...named, [name]: e.currentTarget.value }, extra)}
          />
        </label>
      ))}
      {extra.map((p, i) => (
        <div class="param-row" key={i}>
          <label>
            Name
            <input value={p.name} onInput={(e) => {
              const next = extra.slice();
              next[i] = { ...p, name: e.currentTarget.value };
              update(named, next);
            }} />
          </label>
          <label>
            Value
            <input value={p.value} onInput={(e) => {
              const next = extra.slice();
              next[i] = { ...p, value: e.currentTarget.value };
              update(named, next);
            }} />
          </label>
          <button type="button" aria-label={`Remove parameter ${i + 1}`}
            onClick={() => update(named, extra.filter((_, j) => j !== i))}>Remove</button>
        </div>
      ))}
      <button type="button" onClick={() => update(named, [...extra, { name: '', value: '' }])}>
        Add another parameter
      </button>
    </fieldset>
  );
}

// A tiny line chart as inline SVG. `values`: numbers, oldest first.
export function Sparkline({ values, label, max }) {
  const w = 240;
  const h = 48;
  const top = Math.max(max || 0, ...values, 1e-9);
  const step = values.length > 1 ? w / (values.length - 1) : w;
  const points = values.map((v, i) => `${(i * step).toFixed(1)},${(h - 2 - (v / top) * (h - 4)).toFixed(1)}`).join(' ');
  return (
    <svg class="spark" viewBox={`0 0 ${w} ${h}`} width={w} height={h} role="img" aria-label={label}
      preserveAspectRatio="none">
      <line x1="0" y1={h - 1} x2={w} y2={h - 1} class="spark-base" />
      {values.length > 0 && <polyline points={points} class="spark-line" fill="none" />}
    </svg>
  );
}

export function formatBytes(n) {
  if (!Number.isFinite(n)) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${n.toFixed(i ? 1 : 0)} ${units[i]}`;
}

export function formatTime(text) {
  if (!text || text.startsWith('0001-01-01')) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

// A horizontally scrolling box for wide tables on narrow screens.
export function TableWrap({ label, children }) {
  return <div class="table-wrap" role="region" aria-label={label} tabIndex={0}>{children}</div>;
}
