// Monitoring: the service's gauges and the job counters, refreshed every two seconds,
// with small charts of the last ten minutes (kept while the UI is open).
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api.js';
import { ErrorText, PageTitle, Sparkline, formatBytes, useLoad } from '../components.jsx';

const EVERY = 2000;
const KEEP = (10 * 60 * 1000) / EVERY;
const history = [];  // survives leaving the page, so that coming back shows the recent past

const SCALE = { 'B/s': 1, 'KB/s': 1024, 'MB/s': 1024 ** 2, 'GB/s': 1024 ** 3 };
const STATES = ['Queued', 'Starting', 'Running', 'Done', 'Halted', 'Crashed', 'Failed'];

async function sample() {
  const [g, jobs] = await Promise.all([api.get('/v1/adm/gauges'), api.get('/v1/adm/jobs')]);
  const counts = Object.fromEntries(STATES.map((s) => [s, 0]));
  for (const j of jobs) counts[j.jobStatusString] = (counts[j.jobStatusString] || 0) + 1;
  const point = {
    at: Date.now(),
    running: g.runningJobs,
    cpu: g.cpu,
    mem: g.procMemory,
    up: g.bpsUp * (SCALE[g.lblBpsUp] || 1),
    down: g.bpsDown * (SCALE[g.lblBpsDown] || 1),
  };
  history.push(point);
  while (history.length > KEEP) history.shift();
  return { g, counts };
}

function Chart({ title, values, text, max }) {
  return (
    <figure class="gauge">
      <figcaption>{title}: <strong>{text}</strong></figcaption>
      <Sparkline values={values} max={max} label={`${title}, last ${Math.round(values.length * EVERY / 60000)} minutes`} />
    </figure>
  );
}

export function MonitorPage() {
  const data = useLoad(sample, [], EVERY);
  const info = useLoad(() => api.get('/v1/adm/info'), []);
  const [, tick] = useState(0);
  useEffect(() => tick((n) => n + 1), [data.data]);
  const g = data.data && data.data.g;
  const counts = data.data && data.data.counts;
  const series = (k) => history.map((p) => p[k]);
  return (
    <section>
      <PageTitle>Monitoring</PageTitle>
      <ErrorText error={data.error || info.error} />
      {info.data && (
        <p class="hint">Ombrix {info.data.version}
          {info.data.displayLink && <> — version {info.data.mostRecentVersion} is available: {info.data.linkToReleaseNotes}</>}
        </p>
      )}
      {g && (
        <div class="gauges">
          <Chart title="Jobs queued or running" values={series('running')} max={g.maxJobs}
            text={`${g.runningJobs} of ${g.maxJobs} runners`} />
          <Chart title="Processor load" values={series('cpu')} max={100} text={`${g.cpu.toFixed(1)} %`} />
          <Chart title="Service memory" values={series('mem')} text={formatBytes(g.procMemory)} />
          <Chart title="Upload rate" values={series('up')} text={`${g.bpsUp.toFixed(2)} ${g.lblBpsUp}`} />
          <Chart title="Download rate" values={series('down')} text={`${g.bpsDown.toFixed(2)} ${g.lblBpsDown}`} />
          <figure class="gauge">
            <figcaption>System memory</figcaption>
            <p>{g.sysTotMemory ? `${formatBytes(g.sysTotMemory - g.sysFreeMemory)} used of ${formatBytes(g.sysTotMemory)}` : 'not known'}</p>
          </figure>
        </div>
      )}
      {counts && (
        <>
          <h2>Jobs by state</h2>
          <ul class="counters">
            {STATES.map((s) => (
              <li key={s}><span class={`state state-${s.toLowerCase()}`}>{s}</span> <strong>{counts[s]}</strong></li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
