import io, json, sys, zipfile

scripts_dir, src = sys.argv[1], sys.argv[2]
sys.path.insert(0, scripts_dir)

KNOWN = {"group", "rectangle", "shapePath", "shapeGroup", "text", "bitmap", "artboard", "page"}

real_out = sys.stdout
captured = io.StringIO()
sys.stdout = captured
try:
    import sketch_dump
    with zipfile.ZipFile(src) as archive:
        meta = json.loads(archive.read("meta.json").decode("utf-8"))
        dumper = sketch_dump.Dumper()
        artboards = []
        for number, (page_name, board) in enumerate(sketch_dump.iter_artboards(archive)):
            frame = board.get("frame") or {}
            kept = 0
            for layer in board.get("layers") or []:
                if dumper.norm_layer(layer):
                    kept += 1
            name = (board.get("name") or "").strip() or "Artboard %d" % (number + 1)
            artboards.append({
                "index": number,
                "name": name,
                "page": page_name or "",
                "width": float(frame.get("width", 375)),
                "height": float(frame.get("height", 812)),
                "layerCount": kept,
            })
        image_count = sum(1 for n in archive.namelist() if n.startswith("images/") and not n.endswith("/"))
    stats = dumper.stats
    classes = dict(stats["classes"])
    unknown = {k: v for k, v in classes.items() if k not in KNOWN}
finally:
    sys.stdout = real_out

warnings = [line.strip() for line in captured.getvalue().splitlines() if line.strip().startswith("!!")]
if unknown:
    warnings.append("存在未覆盖图层类（需按 SKILL.md 扩展脚本）: " + json.dumps(unknown, ensure_ascii=False))
fontnames = dict(stats["fontnames"])
if any("uniqueid" in f.lower() or len(f) > 28 for f in fontnames):
    warnings.append("检测到部分字体名可能已被导出工具剥离为 uniqueID，预览将回退系统字栈")

colors = sorted(dict(stats["colors"]).items(), key=lambda kv: -kv[1])[:20]
sizes = sorted(dict(stats["fontsizes"]).items(), key=lambda kv: -kv[1])[:12]

print(json.dumps({
    "version": str(meta.get("version") or ""),
    "appVersion": str(meta.get("appVersion") or ""),
    "artboards": artboards,
    "imageCount": image_count,
    "maskedCount": int(stats["masked"]),
    "rotatedCount": int(stats["rotated"]),
    "invisibleCount": int(stats["invisible"]),
    "classes": classes,
    "unknownClasses": unknown,
    "fonts": fontnames,
    "colors": [{"color": c, "count": int(n)} for c, n in colors],
    "fontSizes": [{"size": float(s), "count": int(n)} for s, n in sizes],
    "warnings": warnings,
}, ensure_ascii=False))
