"""kavil demo: persistence diagrams of two small point clouds."""
import kavil_persist

print(kavil_persist.__doc__)
