#!/usr/bin/env bash
# One shard of a morva-backtest sweep, as a task of an array job (see submit-sweep):
#   sbatch --array=0-N-1 sweep-shard.sbatch N DIR BACKTEST_ARGS...
# Task K runs the combinations i with i mod N = K into DIR/shard-K.csv, resuming that file when
# the task runs again, on the CPUs Slurm gave it.
#SBATCH --job-name=morva-sweep
set -euo pipefail
shards=$1 dir=$2
shift 2
k=${SLURM_ARRAY_TASK_ID:?run as a task of an array job: sbatch --array=0-$((shards - 1))}
exec "${MORVA_BACKTEST:-morva-backtest}" "$@" --shard "$k/$shards" \
  --sweep-csv "$dir/shard-$k.csv" --resume --jobs "${SLURM_CPUS_PER_TASK:-1}"
