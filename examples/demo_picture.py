"""The demo's picture: the noisy circle's persistence diagram, landscape, image and Betti curves, and
the sizes of the figure eight's Mapper graph, in one PNG.  Drawn with matplotlib's Agg canvas, which
writes files and opens no window."""
import math

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

# Width and height of the PNG in pixels.
PIXELS = (1500, 900)
DPI = 100
H0, H1 = "tab:blue", "tab:orange"


def draw(results, path):
    """`results` as demo.picture_results returns them."""
    figure = Figure(figsize=(PIXELS[0] / DPI, PIXELS[1] / DPI), dpi=DPI, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.subplots(2, 3)
    diagram(axes[0, 0], results["circle"]["pairs"])
    landscape(axes[0, 1], results["landscape"])
    image(figure, axes[0, 2], results["image"])
    betti_curves(axes[1, 0], results["betti_curves"])
    cover(axes[1, 1], results["mapper_points"], results["mapper"])
    mapper_sizes(axes[1, 2], results["mapper"])
    figure.suptitle("kavil demo: a noisy circle of 100 points (top, bottom left) and the Mapper graph "
                    "of a figure eight of 160 points (bottom)", fontsize=13)
    figure.savefig(path, metadata={"Software": None})


def diagram(ax, pairs):
    finite = [(b, d, dim) for b, d, dim in pairs if math.isfinite(d)]
    top = 1.1 * max(d for _, d, _ in finite)
    for dim, colour in ((0, H0), (1, H1)):
        births = [b for b, d, k in finite if k == dim]
        deaths = [d for b, d, k in finite if k == dim]
        essential = [b for b, d, k in pairs if k == dim and not math.isfinite(d)]
        ax.scatter(births, deaths, s=18, color=colour, alpha=0.75,
                   label=f"H{dim}: {len(births)} finite, {len(essential)} essential")
        ax.scatter(essential, [top] * len(essential), s=60, marker="^", color=colour)
    ax.plot([0, top], [0, top], color="grey", linewidth=1)
    ax.axhline(top, color="grey", linewidth=0.8, linestyle=":")
    ax.text(0.02 * top, top, "  death = inf", va="bottom", fontsize=9, color="grey")
    ax.set(xlim=(-0.02 * top, top), ylim=(-0.02 * top, 1.08 * top), xlabel="birth", ylabel="death",
           title="Persistence diagram (max_dim 1)")
    ax.set_aspect("equal")
    ax.legend(loc="lower right", fontsize=9)


def landscape(ax, land):
    for level, values in enumerate(land.landscape_levels, start=1):
        x = np.linspace(land.x_min, land.x_max, len(values))
        ax.plot(x, values, label=f"level {level}")
    ax.set(xlabel="filtration value", ylabel="landscape value",
           title=f"Landscape of the H1 pairs ({land.num_levels} levels)")
    ax.legend(fontsize=9)


def image(figure, ax, img):
    pixels = np.array(img.image)
    extent = [img.birth_min, img.birth_max, img.persistence_min, img.persistence_max]
    shown = ax.imshow(pixels, origin="lower", extent=extent, aspect="auto", cmap="viridis")
    figure.colorbar(shown, ax=ax, shrink=0.85)
    ax.set(xlabel="birth", ylabel="persistence (death - birth)",
           title=f"Persistence image of the H1 pairs ({img.resolution} x {img.resolution}, sigma {img.sigma:g} px)")


def betti_curves(ax, curves):
    """Each curve is a list of (x, count alive from x on)."""
    right = ax.twinx()
    end = max(x for curve in curves for x, _ in curve) * 1.1
    for dim, (curve, axis, colour) in enumerate(zip(curves, (ax, right), (H0, H1))):
        xs = [x for x, _ in curve] + [end]
        counts = [c for _, c in curve] + [curve[-1][1]]
        axis.step(xs, counts, where="post", color=colour, label=f"Betti {dim}")
        axis.set_ylabel(f"Betti {dim}", color=colour)
        axis.tick_params(axis="y", colors=colour)
    right.set_ylim(0, max(c for _, c in curves[1]) + 1)
    right.yaxis.get_major_locator().set_params(integer=True)
    ax.set(xlabel="filtration value", title="Betti curves: components (left axis), loops (right axis)")


def cover(ax, points, result):
    """The figure eight with each point coloured by the first cover interval (of x) holding it,
    alternating two colours from left to right; points held by two intervals are ringed."""
    first = np.full(len(points), -1)
    for index, members in reversed(list(enumerate(result.cover_sets))):
        first[members] = index
    held = np.bincount(np.concatenate([np.asarray(m) for m in result.cover_sets]), minlength=len(points))
    ax.scatter(points[:, 0], points[:, 1], c=np.where(first % 2 == 0, H0, H1), s=16)
    shared = held > 1
    ax.scatter(points[shared, 0], points[shared, 1], s=60, facecolors="none", edgecolors="black", linewidths=0.7,
               label=f"{shared.sum()} points in two intervals")
    ax.set(xlabel="x (the Mapper filter)", ylabel="y", ylim=(-1.2, 1.7),
           title=f"Figure eight in {len(result.cover_sets)} overlapping intervals of x")
    ax.set_aspect("equal")
    ax.legend(loc="upper center", fontsize=9)


def mapper_sizes(ax, result):
    graph = result.graph
    sizes = [len(members) for members in result.cover_sets]
    # With no clusterer every point of a cover set is a node of its own,
    # numbered set by set; an edge joins the two nodes of one point in
    # neighbouring sets.
    set_of = np.repeat(np.arange(len(sizes)), sizes)
    overlaps = np.zeros(max(len(sizes) - 1, 0))
    for edge in graph.edges:
        overlaps[min(set_of[edge.source], set_of[edge.target])] += 1
    index = np.arange(len(sizes))
    ax.bar(index, sizes, color="tab:green", alpha=0.8, label="nodes (one point each) per cover set")
    ax.bar(index[:-1] + 0.5, overlaps, width=0.35, color="black", label="edges between neighbouring sets")
    ax.set(xlabel="cover set (interval of x, left to right)", ylabel="count", ylim=(0, 1.3 * max(sizes)),
           title=f"Mapper graph: {graph.n_nodes()} nodes, {graph.n_edges()} edges")
    ax.set_xticks(index)
    ax.legend(fontsize=9)
