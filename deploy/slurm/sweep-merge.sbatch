#!/usr/bin/env bash
# The merge of a sharded sweep's files into DIR/sweep.csv, ranked as one process would have; run
# after the array job (sbatch --dependency=afterok:<array job id> sweep-merge.sbatch DIR).
#SBATCH --job-name=morva-merge
set -euo pipefail
dir=$1
# Written beside the result and renamed over it, so a reader never sees half a ranking.
"${MORVA_BACKTEST:-morva-backtest}" merge "$dir"/shard-*.csv >"$dir/sweep.csv.part"
mv "$dir/sweep.csv.part" "$dir/sweep.csv"
