# Sourced by the scripts that report the cost of their steps (scripts/test, test-board,
# setup-board); the sourcing script removes "$cpu_times" on exit.
#
# read_cpu: sets `cpu` to the CPU seconds (user + system) of this shell's finished children
# so far. `times` runs in this shell (in a command substitution it would count the
# subshell's children), into a file of the shell's own in $cpu_times: a subshell counts its
# own children, and writes its own file.
cpu_times=$(mktemp -d)
cpu=0
read_cpu() {
  local file=$cpu_times/$BASHPID
  times >"$file"
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] }
                       printf "%.0f", n }' "$file")
}
