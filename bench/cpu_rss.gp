# Bar charts of CPU per recorded minute and USS for each tool, from bench.py's cpu_rss.tsv
# (a row per tool measured on every server; columns: tool, CPU on the busy and the quiet
# PulseAudio server and on PipeWire, then USS on the same three).
#   gnuplot -e "data='cpu_rss.tsv'; output='cpu_rss.png'" cpu_rss.gp
set terminal pngcairo size 1000,440 font "sans,11"
set output output
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top right
# The header line takes index 0, so the tools are at 1, 2 and 3.
set xrange [0.4:3.6]
set grid ytics
set yrange [0:*]
set offset 0, 0, graph 0.3, 0
set multiplot layout 1,2 title "Recording from private PulseAudio and PipeWire servers (medians)"
set title "CPU user+sys per recorded minute"
set ylabel "seconds"
plot data using 2:xtic(1) title "busy PulseAudio" linecolor rgb "#3b75af", \
     "" using 3 title "quiet PulseAudio" linecolor rgb "#9ecae1", \
     "" using 4 title "PipeWire" linecolor rgb "#6a51a3", \
     "" using ($0 - 0.25):2:(sprintf("%.2f", $2)) with labels offset 0,0.7 font "sans,8" notitle, \
     "" using ($0):3:(sprintf("%.2f", $3)) with labels offset 0,0.7 font "sans,8" notitle, \
     "" using ($0 + 0.25):4:(sprintf("%.2f", $4)) with labels offset 0,0.7 font "sans,8" notitle
set title "USS (private memory) at the end of a recording"
set ylabel "MiB"
plot data using 5:xtic(1) title "busy PulseAudio" linecolor rgb "#e1812c", \
     "" using 6 title "quiet PulseAudio" linecolor rgb "#fdd0a2", \
     "" using 7 title "PipeWire" linecolor rgb "#a63603", \
     "" using ($0 - 0.25):5:(sprintf("%.1f", $5)) with labels offset 0,0.7 font "sans,8" notitle, \
     "" using ($0):6:(sprintf("%.1f", $6)) with labels offset 0,0.7 font "sans,8" notitle, \
     "" using ($0 + 0.25):7:(sprintf("%.1f", $7)) with labels offset 0,0.7 font "sans,8" notitle
unset multiplot
