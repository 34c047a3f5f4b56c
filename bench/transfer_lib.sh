# Shell functions shared by the transfer benchmarks (sftp_vs_openssh.sh, ftp_vs_curl.sh).
# They expect the caller's $work (its temporary folder) and, for to_path, $name.

# A loopback port nobody listens on: PREFERRED when it is free, else a random one.
free_port() {
  local port=$1
  while ss -Htln "sport = :$port" | grep -q .; do port=$((20000 + RANDOM % 40000)); done
  echo "$port"
}

# Where the file of CLIENT lands for DIRECTION (upload: the server side; download: local).
to_path() {
  if [[ $2 == upload ]]; then echo "$work/remote/$1/$name"; else echo "$work/local/$1/$name"; fi
}

# The first line of FILE that names an error (the job's stack trace starts with one),
# else its first non-empty line; shortened for the table.
first_error() {
  awk 'NF && !/^##/ && /[Ee]rror|ERROR|fail/ {print; found = 1; exit}
       END {if (!found) exit 1}' "$1" >"$work/line" ||
    awk 'NF {print; exit}' "$1" >"$work/line"
  sed 's/^[[:space:]]*//' "$work/line" | cut -c1-90
  [[ -s $work/line ]] || echo "exited non-zero without output"
}

# Median of column COL of FILE.
median() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{v[NR] = $c}
    END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
