# bench/page.gp: the performance page's plot, deliveries and loss against N, drawn by gnuplot from
# the data files bench/page writes into the folder `data`: ceiling.dat, and SERVER-one.dat and
# SERVER-tenth.dat (S = 1 and S = N/10) with the columns N, median, lowest, highest rate, median
# and worst loss %. bench/page sets `data`, `out` (the PNG) and `runs` with gnuplot -e.
# SPDX-License-Identifier: MIT

servers = "parlet_list parlet ncat-chat ncat-broker"
colours = "#7b2cbf #1f77b4 #e8750a #6b6b6b"
# Servers side by side in the loss panel, so that bars at the same N do not hide each other.
shifts = "0.94 0.98 1.02 1.06"
# Series i = 1..8: server (i + 1) / 2, S = 1 when i is odd, S = N/10 when it is even.
server(i) = word(servers, (i + 1) / 2)
series(i) = data . '/' . server(i) . (i % 2 ? '-one.dat' : '-tenth.dat')
label(i) = server(i) . (i % 2 ? ', S = 1' : ', S = N/10')
colour(i) = word(colours, (i + 1) / 2)
shift(i) = real(word(shifts, (i + 1) / 2))
dash(i) = i % 2 ? 1 : 2

set terminal pngcairo size 1000,900 font 'sans,10' noenhanced
set output out
set multiplot title "Flat out, B = 50: every line is 50 bytes. Median of " . runs . " runs, bars from the lowest to the highest run"
set logscale x
set xrange [7:1400]
set xtics (10, 100, 1000)
set grid
set key outside right
set lmargin 10
set rmargin 34
set origin 0, 0.38
set size 1, 0.58
set ylabel 'intact deliveries per second (millions)'
set yrange [0:*]
set title 'intact deliveries per second'
set label 1 "at N = 10, S = N/10 is S = 1:\nthe circled points are the S = 1 runs" \
  at first 7.6, graph 0.94 left
plot data . '/ceiling.dat' using 1:($2/1e6):($3/1e6):($4/1e6) with yerrorlines lw 3 pt 7 \
       lc rgb '#000000' title 'ceiling: one-thread fan-out (bench/load --ceiling)', \
     for [i = 1:8] series(i) using 1:($2/1e6):($3/1e6):($4/1e6) with yerrorlines dt dash(i) \
       lw 2 lc rgb colour(i) title label(i), \
     for [i = 1:8:2] series(i) using 1:($1 == 10 ? $2/1e6 : 1/0) with points pt 6 ps 2.5 \
       lc rgb '#000000' notitle

unset label 1
set origin 0, 0
set size 1, 0.38
set xlabel 'connected clients N'
set ylabel 'lost % of expected deliveries'
set yrange [0:*]
# The same lines as above, so the key there serves both panels.
unset key
set title 'lost %: the point is the median run, the bar reaches the worst run'
plot for [i = 1:8] series(i) using ($1*shift(i)):5:5:6 with yerrorlines dt dash(i) lw 2 pt 7 \
       lc rgb colour(i) title label(i)
unset multiplot
