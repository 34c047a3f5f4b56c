// The script editor: CodeMirror 6 with JavaScript highlighting, line numbers, undo
// history and a marker for the syntax checker's error.
import { useEffect, useRef } from 'preact/hooks';
import { EditorState } from '@codemirror/state';
import {
  EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection,
} from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { syntaxHighlighting, defaultHighlightStyle, bracketMatching, indentOnInput } from '@codemirror/language';
import { javascript } from '@codemirror/lang-javascript';
import { setDiagnostics, lintGutter } from '@codemirror/lint';

// The page's style sheet does not reach into the shadow root: the editor's own look.
const theme = EditorView.theme({
  '&': { minHeight: '16rem', maxHeight: '70vh', fontSize: '15px', backgroundColor: '#fff' },
  '&.cm-focused': { outline: '3px solid #bf5700' },
  '.cm-scroller': { fontFamily: 'ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace', minHeight: '16rem' },
  '.cm-gutters': { backgroundColor: '#f6f8fa', color: '#57606a', borderRight: '1px solid #d0d7de' },
});

// `error`: { line, column, message } (1-based) or null.
export function CodeEditor({ value, onChange, error, label, describedBy }) {
  const host = useRef(null);
  const view = useRef(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  // The text last reported through onChange: when it comes back as `value`, the editor
  // already shows it (or newer typing), and it must not be put back.
  const reported = useRef(value);

  useEffect(() => {
    // Inside a shadow root CodeMirror's styles go to a constructed style sheet rather than
    // a <style> element, which the UI's content security policy (style-src 'self') blocks.
    const shadow = host.current.shadowRoot || host.current.attachShadow({ mode: 'open' });
    view.current = new EditorView({
      parent: shadow,
      root: shadow,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          highlightActiveLineGutter(),
          highlightActiveLine(),
          drawSelection(),
          history(),
          indentOnInput(),
          bracketMatching(),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
          javascript(),
          lintGutter(),
          keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
          EditorView.lineWrapping,
          theme,
          EditorView.contentAttributes.of({
            'aria-label': label,
            ...(describedBy ? { 'aria-describedby': describedBy } : {}),
          }),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged) return;
            reported.current = u.state.doc.toString();
            changed.current(reported.current);
          }),
        ],
      }),
    });
    return () => view.current.destroy();
  }, []);

  // A value set from outside (a loaded script) replaces the text.
  useEffect(() => {
    const v = view.current;
    if (!v || value === reported.current) return;
    reported.current = value;
    if (v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    if (!error) {
      v.dispatch(setDiagnostics(v.state, []));
      return;
    }
    const doc = v.state.doc;
    const line = doc.line(Math.min(Math.max(error.line, 1), doc.lines));
    const from = Math.min(line.from + Math.max(error.column - 1, 0), line.to);
    v.dispatch(setDiagnostics(v.state, [{ from, to: Math.min(from + 1, line.to), severity: 'error', message: error.message }]));
  }, [error]);

  return <div class="editor" ref={host} />;
}
