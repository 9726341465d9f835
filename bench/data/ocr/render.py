#!/usr/bin/env python3
"""Renders the screen-like OCR image set: PNG images of known text and, beside each, a .tsv truth
file with one drawn line per row: x, y, width, height of the line's box, then the text.

Screen text as it appears in regions users select: single UI labels and sentences, paragraphs,
dark themes, small dialog text, code, and full 1920x1080 screens of 13-pixel text (a document, a
dark editor, mixed Chinese and English). Lines of one image never share a row, so the reading
order of the truth is top to bottom.

Needs ImageMagick and the Debian fonts DejaVu and Noto CJK. The committed outputs are what the
benchmarks and the end-to-end tests read; rerun this only to change the set.
"""
import random
import subprocess
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

SANS, MONO = "DejaVu-Sans", "DejaVu-Sans-Mono"
CJK, CJK_MONO = "Noto-Sans-CJK-SC", "Noto-Sans-Mono-CJK-SC"


def has_cjk(text):
    return any(ord(c) > 0x2E7F for c in text)


def label(text, font, size, fg, out):
    # label: reads "%" escapes and a leading "@" as a file name; the texts here use neither.
    assert "%" not in text and not text.startswith("@") and "\\" not in text
    subprocess.run(["convert", "-background", "none", "-fill", fg, "-font", font, "-pointsize", str(size),
                    "label:" + text, out], check=True)
    w, h = subprocess.run(["identify", "-format", "%w %h", out], check=True, capture_output=True,
                          text=True).stdout.split()
    return int(w), int(h)


def render(name, width, height, bg, lines, rects=()):
    """lines: (x, y, text, font, size, fg); rects: (x0, y0, x1, y1, colour) drawn first."""
    rows, args = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (x, y, text, font, size, fg) in enumerate(lines):
            if has_cjk(text) and font in (SANS, MONO):
                font = CJK if font == SANS else CJK_MONO
            part = f"{tmp}/l{i}.png"
            w, h = label(text, font, size, fg, part)
            rows.append(f"{x}\t{y}\t{w}\t{h}\t{text}")
            args += [part, "-geometry", f"+{x}+{y}", "-composite"]
        draw = []
        for x0, y0, x1, y1, colour in rects:
            draw += ["-fill", colour, "-draw", f"rectangle {x0},{y0} {x1},{y1}"]
        subprocess.run(["convert", "-size", f"{width}x{height}", f"xc:{bg}", *draw, *args, "-strip",
                        "-define", "png:exclude-chunks=date,time", "-define", "png:compression-level=9",
                        "-depth", "8", "-alpha", "off",
                        str(HERE / f"{name}.png")], check=True)
    (HERE / f"{name}.tsv").write_text("\n".join(rows) + "\n", encoding="utf-8")


EN_SUBJECTS = ["The quarterly report", "Our support team", "The new release", "This function", "The backup server",
               "Each project member", "The build script", "A short summary", "The design review", "Most customers",
               "The test suite", "Your account", "The shipping label", "The meeting room", "This dashboard"]
EN_VERBS = ["shows", "needs", "includes", "returns", "describes", "requires", "changes", "improves", "explains",
            "lists", "checks", "removes", "updates", "keeps", "opens"]
EN_OBJECTS = ["the updated sales figures for March", "three more days of testing", "a fix for the login timeout",
              "an empty list when nothing matches", "every step of the data migration", "the price of 24 units",
              "two new fields in the order form", "the history of each invoice", "all files older than 30 days",
              "the contact details of the vendor", "a warning before the disk is full", "the final draft of chapter 7",
              "the settings of the second monitor", "version 4.2.1 of the client", "the link to the shared folder"]
EN_TAILS = ["before the deadline.", "as discussed on Monday.", "(see section 4.2).", "for about 15 minutes.",
            "without any errors.", "after the next update.", "by Friday at 5 pm.", "on the main page.",
            "in the second quarter.", "when the job has finished.", "for the Berlin office.", "once a week."]

ZH_PHRASES = ["请在周五之前提交测试报告", "今天的会议改到下午三点", "新版本修复了登录超时的问题", "所有文件已经备份到服务器",
              "客户希望尽快收到报价单", "这个功能需要更多的测试", "项目进度比计划提前两天", "请检查网络连接是否正常",
              "下载完成后会自动安装", "订单已经发货预计明天送达", "设置已保存重启后生效", "数据迁移分三个阶段进行",
              "会议纪要已发送给所有成员", "请不要关闭正在运行的程序", "系统将在十分钟后重启", "财务部门需要这份发票",
              "图片上传失败请稍后重试", "密码长度至少为八个字符", "本周的销售额增长了百分之五", "打印机位于三楼的走廊尽头"]

CODE = ["for (std::size_t i = 0; i < items.size(); ++i) {", "  if (items[i].score < threshold) continue;",
        "  total += items[i].price * items[i].count;", "}", "return std::max(total, minimum_charge);",
        "const auto limit = config.value(\"limit\", 64);", "while (queue.pop(job)) worker.run(job);",
        "if (!file.is_open()) return fail(\"cannot open \" + path);", "let result = parse(input).unwrap_or_default();",
        "def load_settings(path: str) -> dict:", "    with open(path, encoding=\"utf-8\") as f:",
        "        return json.load(f)", "SELECT name, price FROM products WHERE stock > 0;",
        "git commit -m \"Fix the retry loop\"", "export PATH=$HOME/.local/bin:$PATH"]
LOG_LEVELS = ["INFO", "WARN", "DEBUG", "ERROR"]
ZH_COMMENTS = ["// 重试三次后放弃", "// 超时时间以毫秒为单位", "# 读取配置文件", "// 缓存最近的十个结果", "# 这里需要加锁"]


def en_line(rng, chars):
    parts = []
    while sum(len(p) + 1 for p in parts) < chars:
        parts.append(f"{rng.choice(EN_SUBJECTS)} {rng.choice(EN_VERBS)} {rng.choice(EN_OBJECTS)} {rng.choice(EN_TAILS)}")
    text = " ".join(parts)
    return text[: text.rfind(" ", 0, chars)] if len(text) > chars else text


def zh_line(rng, chars):
    parts = []
    while sum(len(p) + 1 for p in parts) < chars:
        parts.append(rng.choice(ZH_PHRASES))
    text = "，".join(parts)[:chars]
    return text.rstrip("，") + "。"


def main():
    rng = random.Random(20240517)
    dark_bg, dark_fg = "#1e1e1e", "#d4d4d4"

    render("ui_menu_13px", 430, 26, "#f2f2f2",
           [(8, 5, "File   Edit   View   Insert   Format   Tools   Help", SANS, 13, "#202020")])
    render("line_en_15px", 640, 30, "white",
           [(6, 6, "Please review the attached budget before Thursday's meeting.", SANS, 15, "#222222")])
    render("line_zh_16px", 420, 34, "white", [(6, 6, "请在下班之前把修改后的合同发给法务部门审核", CJK, 16, "#222222")])
    render("line_mixed_dark_15px", 560, 32, dark_bg,
           [(8, 6, "构建失败：找不到文件 config.yaml，请检查路径", CJK, 15, dark_fg)])
    render("paragraph_en_14px", 700, 136, "white",
           [(10, 8 + 20 * i, en_line(rng, 92), SANS, 14, "#1a1a1a") for i in range(6)])
    render("paragraph_zh_15px", 620, 124, "#fafafa",
           [(10, 8 + 28 * i, zh_line(rng, 36), CJK, 15, "#1a1a1a") for i in range(4)])
    render("code_dark_14px", 720, 212, dark_bg,
           [(12, 8 + 22 * i, CODE[i], MONO, 14, "#9cdcfe" if i % 3 == 0 else dark_fg) for i in range(9)])
    dialog = [(16, 12, "Project name:"), (16, 40, "Location: /home/anna/Documents/Projects"),
              (16, 68, "Template: Empty project (C++ 17)"), (16, 96, "Create a Git repository"),
              (300, 130, "Cancel          Create")]
    render("dialog_12px", 460, 156, "#ececec", [(x, y, t, SANS, 12, "#202020") for x, y, t in dialog],
           rects=[(290, 124, 448, 148, "#dadada")])

    # Full screens of 13-pixel text: an article in a browser-like window, a dark editor with a log,
    # mixed Chinese and English, and a stress case of full-width lines (a terminal at 1920 pixels).
    article = [(12, 8, "File    Edit    View    History    Bookmarks    Tools    Help", SANS, 13, "#202020"),
               (12, 38, "Weekly status of the operations team - Shared documents - Reader view", SANS, 13, "#202020")]
    for i in range(45):
        text = zh_line(rng, 62) if i % 5 == 2 else en_line(rng, 122)
        article.append((520, 84 + 21 * i, text, SANS, 13, "#1a1a1a"))
    article.append((12, 1056, "Ready    Page 3 of 12    Words: 4210    English (United States)", SANS, 12, "#404040"))
    render("screen_article_13px", 1920, 1080, "white", article,
           rects=[(0, 0, 1919, 62, "#e8e8e8"), (0, 1048, 1919, 1079, "#e8e8e8")])

    dark = []
    for i in range(56):
        y = 12 + 19 * i
        if i % 4 == 3:
            text = (f"2024-05-17 09:{i:02d}:11 {rng.choice(LOG_LEVELS)}  worker-{i % 7} processed "
                    f"{rng.randint(10, 999)} items in {rng.randint(2, 90)} ms")
        elif i % 9 == 5:
            text = "    " + rng.choice(ZH_COMMENTS) + "，" + rng.choice(ZH_PHRASES)
        else:
            text = "    " * rng.randint(0, 2) + rng.choice(CODE)
        dark.append((40, y, text, MONO, 13, "#cccccc" if i % 5 else "#dcdcaa"))
    render("screen_dark_13px", 1920, 1080, dark_bg, dark)

    mixed = []
    for i in range(52):
        mixed.append((300, 14 + 20 * i, zh_line(rng, 64) if i % 2 else en_line(rng, 128), SANS, 13, "#202020"))
    render("screen_mixed_13px", 1920, 1080, "white", mixed)

    dense = [(24, 8, "Weekly status - Operations - Shared documents", SANS, 14, "white")]
    dense += [(24, 44 + 18 * i, en_line(rng, 250), SANS, 13, "#1a1a1a") for i in range(57)]
    render("screen_dense_13px", 1920, 1080, "white", dense, rects=[(0, 0, 1919, 31, "#2b579a")])

if __name__ == "__main__":
    main()
