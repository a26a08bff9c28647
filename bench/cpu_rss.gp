# Bar charts of CPU per recorded minute and peak RSS for each tool, from bench.py's cpu_rss.tsv.
#   gnuplot -e "data='cpu_rss.tsv'; output='cpu_rss.png'" cpu_rss.gp
set terminal pngcairo size 900,420 font "sans,11"
set output output
set datafile separator "\t"
set style data histograms
set style fill solid 0.85 border -1
set boxwidth 0.6
set key off
set grid ytics
set yrange [0:*]
set offset 0, 0, graph 0.12, 0
set multiplot layout 1,2 title "Recording from the same private PulseAudio server (medians)"
set title "CPU user+sys per recorded minute"
set ylabel "seconds"
plot data using 2:xtic(1) skip 1 linecolor rgb "#3b75af", \
     "" using 0:2:(sprintf("%.3f", $2)) skip 1 with labels offset 0,0.8
set title "Peak RSS"
set ylabel "MiB"
plot data using 3:xtic(1) skip 1 linecolor rgb "#e1812c", \
     "" using 0:3:(sprintf("%.1f", $3)) skip 1 with labels offset 0,0.8
unset multiplot
