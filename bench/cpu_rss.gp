# Bar charts of CPU per recorded minute and peak RSS for each tool, from bench.py's cpu_rss.tsv
# (columns: tool, CPU on the busy and the quiet server, RSS on the busy and the quiet server).
#   gnuplot -e "data='cpu_rss.tsv'; output='cpu_rss.png'" cpu_rss.gp
set terminal pngcairo size 1000,440 font "sans,11"
set output output
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top right
set xrange [0.4:3.6]
set grid ytics
set yrange [0:*]
set offset 0, 0, graph 0.3, 0
set multiplot layout 1,2 title "Recording from the same private PulseAudio server (medians)"
set title "CPU user+sys per recorded minute"
set ylabel "seconds"
plot data using 2:xtic(1) title "busy server (20 ms keepalive)" linecolor rgb "#3b75af", \
     "" using 3 title "quiet server (1 s keepalive)" linecolor rgb "#9ecae1", \
     "" using ($0 - 0.17):2:(sprintf("%.2f", $2)) with labels offset 0,0.7 font "sans,9" notitle, \
     "" using ($0 + 0.17):3:(sprintf("%.2f", $3)) with labels offset 0,0.7 font "sans,9" notitle
set title "Peak RSS"
set ylabel "MiB"
plot data using 4:xtic(1) title "busy server" linecolor rgb "#e1812c", \
     "" using 5 title "quiet server" linecolor rgb "#fdd0a2", \
     "" using ($0 - 0.17):4:(sprintf("%.1f", $4)) with labels offset 0,0.7 font "sans,9" notitle, \
     "" using ($0 + 0.17):5:(sprintf("%.1f", $5)) with labels offset 0,0.7 font "sans,9" notitle
unset multiplot
