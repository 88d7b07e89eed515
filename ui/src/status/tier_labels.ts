// The names of the quota windows as both the desktop and the phone page show them.
const TIER_LABELS: Record<string, string> = {
  'gemini-5h': 'Gemini 5h',
  'gemini-five-hour': 'Gemini 5h',
  'gemini-weekly': 'Gemini 周限',
  '3p-5h': '第三方 5h',
  '3p-weekly': '第三方 周限',
  'claude-5h': 'Claude 5h',
  'claude-five-hour': 'Claude 5h',
  'claude-weekly': 'Claude 周限',
  five_hour: '5 小时',
  seven_day: '本周',
};

export function tierLabel(name: string): string {
  return Object.prototype.hasOwnProperty.call(TIER_LABELS, name) ? TIER_LABELS[name] : name.replace(/[-_]/g, ' ');
}
