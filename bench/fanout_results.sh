# Sourced by the streamer benchmarks: fanout_results DIR SECONDS PREFIX GROWTH_NAME
# reads the /usr/bin/time lines ('%e %U %S %M') of DIR/{ours,ref}{1,4}.time
# and prints CPU seconds per audio minute, peak RSS at 4 outputs and the CPU
# growth from 1 to 4 outputs as RESULT lines named after PREFIX.
fanout_results() {
  local dir=$1 seconds=$2 prefix=$3 growth=$4
  awk -v m="$seconds" -v p="$prefix" -v g="$growth" -v o1="$(tail -n 1 "$dir/ours1.time")" \
      -v o4="$(tail -n 1 "$dir/ours4.time")" -v r1="$(tail -n 1 "$dir/ref1.time")" \
      -v r4="$(tail -n 1 "$dir/ref4.time")" 'BEGIN {
    split(o1, a); split(o4, b); split(r1, c); split(r4, d)
    oc1 = (a[2] + a[3]) * 60 / m; oc4 = (b[2] + b[3]) * 60 / m
    rc1 = (c[2] + c[3]) * 60 / m; rc4 = (d[2] + d[3]) * 60 / m
    og = oc1 > 0 ? oc4 / oc1 : 0; rg = rc1 > 0 ? rc4 / rc1 : 0
    printf "ours:   1 output %.3f, 4 outputs %.3f CPU s per audio minute, peak RSS %d KiB\n", oc1, oc4, b[4]
    printf "ffmpeg: 1 output %.3f, 4 outputs %.3f CPU s per audio minute, peak RSS %d KiB\n", rc1, rc4, d[4]
    printf "RESULT %s_1out_cpu_s_per_min ours=%.3f ref=%.3f ratio=%.2f\n", p, oc1, rc1, (rc1 > 0 ? oc1 / rc1 : 0)
    printf "RESULT %s_4out_cpu_s_per_min ours=%.3f ref=%.3f ratio=%.2f\n", p, oc4, rc4, (rc4 > 0 ? oc4 / rc4 : 0)
    printf "RESULT %s_4out_rss_kb ours=%d ref=%d ratio=%.2f\n", p, b[4], d[4], (d[4] > 0 ? b[4] / d[4] : 0)
    printf "RESULT %s ours=%.3f ref=%.3f ratio=%.2f\n", g, og, rg, (rg > 0 ? og / rg : 0)
  }'
}
