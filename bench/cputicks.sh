# Sourced by the benches' shell scripts: a process's CPU time from /proc.

clock_ticks=$(getconf CLK_TCK)

# utime + stime in clock ticks; the command name in field 2 may hold blanks, so cut after ")".
cpu_ticks() {
  local stat
  read -r stat <"/proc/$1/stat"
  local -a fields=(${stat##*) })
  echo $((fields[11] + fields[12]))
}
