// Formats the rows the benchmarks gathered (see bench/rows.h: one row a line,
// tab-separated: measurement, median, baseline, baseline median, ratio,
// target, met/MISSED) as one table. Prints it, and writes it to the text file
// named and as a Markdown table beside it (same name, .md).
//
//   node bench/table.mjs ROWS.tsv OUT.txt [NOTE ...]
import { readFileSync, writeFileSync } from "node:fs";

const [rowsFile, outFile, ...notes] = process.argv.slice(2);
if (!rowsFile || !outFile) {
  console.error("usage: node bench/table.mjs ROWS.tsv OUT.txt [NOTE ...]");
  process.exit(2);
}

const HEAD = ["measurement", "median", "baseline", "baseline median", "ratio", "target", "met/MISSED"];
let text = "";
try {
  text = readFileSync(rowsFile, "utf8");
} catch (error) {
  if (error.code !== "ENOENT") throw error;
}
const rows = text
  .split("\n")
  .filter((line) => line.trim() !== "")
  .map((line) => {
    const fields = line.split("\t");
    // A row written short still lines up; the verdict is the last column.
    while (fields.length < HEAD.length) fields.push("");
    return fields.slice(0, HEAD.length);
  });

// Hangul and other wide characters take two columns of a terminal.
const width = (s) => [...s].reduce((n, c) => n + (/[\u1100-\u115F\u2E80-\uA4CF\uAC00-\uD7A3\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFF60\uFFE0-\uFFE6]/u.test(c) ? 2 : 1), 0);
const widths = HEAD.map((h, i) => Math.max(width(h), ...rows.map((r) => width(r[i]))));
const pad = (s, i) => s + " ".repeat(widths[i] - width(s));
const line = (cells) => cells.map(pad).join("  ").trimEnd();
const plain = [
  line(HEAD),
  line(widths.map((w) => "-".repeat(w))),
  ...rows.map(line),
  ...(notes.length ? ["", ...notes] : []),
].join("\n");
const cell = (s) => (s === "" ? " " : s.replaceAll("|", "\\|"));
const markdown = [
  `| ${HEAD.map(cell).join(" | ")} |`,
  `|${HEAD.map(() => "---").join("|")}|`,
  ...rows.map((r) => `| ${r.map(cell).join(" | ")} |`),
  ...(notes.length ? ["", ...notes] : []),
].join("\n");

writeFileSync(outFile, `${plain}\n`);
writeFileSync(outFile.replace(/\.txt$/, "") + ".md", `${markdown}\n`);
console.log(plain);
const missed = rows.filter((r) => r[6] === "MISSED").length;
const met = rows.filter((r) => r[6] === "met").length;
console.log(`\n${rows.length} rows; targets met: ${met}, missed: ${missed}. Saved to ${outFile} (and Markdown beside it).`);
