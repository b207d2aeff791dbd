// The module is the union of its components; this unit only anchors the target.
