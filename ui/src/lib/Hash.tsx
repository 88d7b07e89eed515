// A git object id as the pages show it: the first 12 digits, and on hover what the id proves.
const MEANING = {
  base: '基线提交：任务开始时项目所在的提交，改动都以它为起点比较',
  commit: '交付提交：通过验收与评审后写入的提交，含本任务的全部改动',
} as const;

export function Hash({ value, kind }: { value: string; kind: keyof typeof MEANING }) {
  return (
    <code class="hash" data-hash={kind} title={`${MEANING[kind]}（${value}）`}>
      {value.slice(0, 12)}
    </code>
  );
}
