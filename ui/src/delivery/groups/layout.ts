// A small layered layout for a group's graph: a node's layer is one past its deepest predecessor,
// the integration node always in a layer of its own after every other; inside a layer nodes keep
// their position order.

export interface PlacedNode {
  index: number;
  layer: number;
  row: number;
  x: number;
  y: number;
}

export interface Edge {
  from: number;
  to: number;
}

export interface Layout {
  nodes: PlacedNode[];
  edges: Edge[];
  width: number;
  height: number;
}

export const NODE_WIDTH = 150;
export const NODE_HEIGHT = 46;
const LAYER_GAP = 60;
const ROW_GAP = 18;
const MARGIN = 8;

export function layoutGroup(nodes: { dependencies: number[]; integration: boolean }[]): Layout {
  const layers: number[] = nodes.map(() => -1);
  const layerOf = (i: number, path: Set<number>): number => {
    if (layers[i] >= 0) return layers[i];
    // The backend refuses cycles; a damaged graph still draws, flat.
    if (path.has(i)) return 0;
    path.add(i);
    let layer = 0;
    for (const d of nodes[i].dependencies) {
      if (d >= 0 && d < nodes.length && d !== i) layer = Math.max(layer, layerOf(d, path) + 1);
    }
    path.delete(i);
    layers[i] = layer;
    return layer;
  };
  nodes.forEach((_, i) => layerOf(i, new Set()));
  const lastOrdinary = Math.max(-1, ...nodes.map((n, i) => (n.integration ? -1 : layers[i])));
  nodes.forEach((n, i) => {
    if (n.integration) layers[i] = lastOrdinary + 1;
  });

  const rows = new Map<number, number>();
  const placed = nodes.map((_, i) => {
    const layer = layers[i];
    const row = rows.get(layer) ?? 0;
    rows.set(layer, row + 1);
    return { index: i, layer, row, x: MARGIN + layer * (NODE_WIDTH + LAYER_GAP), y: MARGIN + row * (NODE_HEIGHT + ROW_GAP) };
  });
  const edges: Edge[] = [];
  nodes.forEach((n, i) => n.dependencies.forEach((d) => d >= 0 && d < nodes.length && d !== i && edges.push({ from: d, to: i })));
  const layerCount = Math.max(0, ...layers) + 1;
  const rowCount = Math.max(1, ...rows.values());
  return {
    nodes: placed,
    edges,
    width: MARGIN * 2 + layerCount * NODE_WIDTH + Math.max(0, layerCount - 1) * LAYER_GAP,
    height: MARGIN * 2 + rowCount * NODE_HEIGHT + (rowCount - 1) * ROW_GAP,
  };
}
