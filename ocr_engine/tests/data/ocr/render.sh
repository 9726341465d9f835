#!/bin/bash
# Renders the end-to-end OCR fixtures: PNG images of known text and, beside each, a .tsv truth
# file with one drawn line per row: x, y, width, height of the line's label box, then the text.
# Needs ImageMagick and the Debian fonts DejaVu Sans and Noto Sans CJK. The committed outputs are
# what the tests read; rerun this only to change the fixtures.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# font for a text: CJK text needs Noto Sans CJK SC; plain Latin uses DejaVu Sans.
font_for() {
  if LC_ALL=C.UTF-8 grep -qP '[^\x00-\x7f]' <<<"$1"; then echo Noto-Sans-CJK-SC; else echo DejaVu-Sans; fi
}

# label TEXT POINTSIZE OUT: black text on white, tight box plus a small margin.
label() {
  convert -background white -fill black -font "$(font_for "$1")" -pointsize "$2" label:"$1" \
    -bordercolor white -border 6 "$3"
}

# single NAME POINTSIZE TEXT: a one-line image.
single() {
  label "$3" "$2" "$1.png"
  read -r w h < <(identify -format '%w %h\n' "$1.png")
  printf '0\t0\t%s\t%s\t%s\n' "$w" "$h" "$3" >"$1.tsv"
  convert "$1.png" -strip -define png:exclude-chunks=date,time "$1.png"
}

# page NAME WIDTH HEIGHT POINTSIZE X Y0 STEP LINE...: lines drawn one below the other.
page() {
  local name=$1 width=$2 height=$3 size=$4 x=$5 y=$6 step=$7
  shift 7
  : >"$name.tsv"
  local args=()
  local i=0
  for text in "$@"; do
    label "$text" "$size" "$tmp/l$i.png"
    read -r w h < <(identify -format '%w %h\n' "$tmp/l$i.png")
    printf '%s\t%s\t%s\t%s\t%s\n' "$x" "$y" "$w" "$h" "$text" >>"$name.tsv"
    args+=("$tmp/l$i.png" -geometry "+$x+$y" -composite)
    y=$((y + step))
    i=$((i + 1))
  done
  convert -size "${width}x${height}" xc:white "${args[@]}" -strip -define png:exclude-chunks=date,time \
    -depth 8 "$name.png"
}

single line_en 30 "The quick brown fox jumps over the lazy dog 12345"
single line_zh 30 "今天天气很好我们一起去公园散步"
single line_mixed 30 "OCR识别测试 version 2.0 已经完成"

page page_1920x1080 1920 1080 28 120 90 115 \
  "Quarterly report for the northern region" \
  "Revenue grew by 12 percent compared to last year" \
  "今天的会议讨论了新产品的发布计划" \
  "请在周五之前提交所有的测试报告" \
  "Version 3.2 发布于 2024 年 5 月" \
  "The meeting will start at 9:30 in room 204" \
  "我们需要更多的时间来完成这个项目" \
  "Please send the final draft by Friday"

page strip_800x3600 800 3600 34 40 60 170 \
  "Chapter one begins here" \
  "第一章从这里开始" \
  "The river runs past the old mill" \
  "河水流过古老的磨坊" \
  "Seven birds sat on the wire" \
  "七只鸟停在电线上" \
  "She opened the window at dawn" \
  "她在黎明时打开了窗户" \
  "Prices rose by 8 percent" \
  "价格上涨了百分之八" \
  "The train leaves at 6:45" \
  "火车六点四十五分出发" \
  "Bring two pencils and a map" \
  "带上两支铅笔和一张地图" \
  "Rain is expected tomorrow" \
  "明天预计会下雨" \
  "Room 118 is on the left" \
  "图书馆在街道的尽头" \
  "Thank you for reading" \
  "谢谢你的阅读"
