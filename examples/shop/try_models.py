"""Imports the shop's generated models: validates one good and one bad order, a category tree
(a model that contains itself), a review with replies (two models that contain each other) under
the data's own keys ("verified-purchase"), and a review whose rating is out of its limits.

Usage: python examples/shop/try_models.py PACKAGE_DIR

PACKAGE_DIR is the --out directory given to `velkor-models generate examples/shop/app`.
Exits 0 when the good order validates and the bad one is rejected, else 1.
"""

import importlib
import sys
from pathlib import Path

from pydantic import ValidationError

GOOD_ORDER = {
    "id": "o-1001",
    # Only an id: not enough for a Customer, so the union falls back to a Reference.
    "customer": {"id": "c-7"},
    "lines": [
        {
            # A whole product, embedded.
            "product": {
                "sku": "bk-042",
                "title": "The Garden Year",
                "price": {"amount_minor": 2450, "currency": "EUR"},
                "category": "books",
            },
            "quantity": 2,
            "unit_price": {"amount_minor": 2450, "currency": "EUR"},
        },
        {
            # A product by reference.
            "product": {"id": "p-17", "model": "Product"},
            "unit_price": {"amount_minor": 990, "currency": "EUR"},
        },
    ],
    "status": "placed",
    "placed_at": "2025-03-01T10:15:00",
    "ship_to": {"street": "Storgata 1", "city": "Oslo", "postcode": "0155"},
}

# The same order with a status that is not in the order_status option set.
BAD_ORDER = {**GOOD_ORDER, "status": "lost"}

CATEGORIES = {
    "name": "Books",
    "children": [{"name": "Garden", "children": [{"name": "Vegetables"}]}, {"name": "Travel"}],
}

REVIEW = {
    "id": "r-1",
    "product": {"id": "bk-042", "model": "Product"},
    "rating": 5,
    "text": "Lovely.",
    "verified-purchase": True,
    # A reply that embeds the review it answers, which refers to its product again.
    "replies": [
        {"text": "Thanks!", "in_reply_to": {"id": "r-1", "product": {"id": "bk-042"}, "rating": 5}}
    ],
}


def main(package_dir: Path) -> int:
    sys.path.insert(0, str(package_dir.resolve().parent))
    models = importlib.import_module(package_dir.name)
    static_files = importlib.import_module(f"{package_dir.name}.static_files")
    print(f"models: {', '.join(models.__all__)}")
    print(f"static files: {', '.join(sorted(static_files.STATIC_FILES))}")
    print(f"terms.txt: {static_files.read_static_file('terms.txt').decode('utf-8').strip()}")

    order = models.Order.model_validate(GOOD_ORDER)
    first, second = order.lines
    print(
        f"good order {order.id}: customer {type(order.customer).__name__}, "
        f"line 1 {type(first.product).__name__}, line 2 {type(second.product).__name__}, "
        f"total {order.total_minor() / 100:.2f} EUR"
    )
    tree = models.Category.model_validate(CATEGORIES)
    assert models.Category.model_validate(tree.model_dump()) == tree
    print(f"category path: {' > '.join(tree.path())}")
    review = models.Review.model_validate(REVIEW)
    assert models.Review.model_validate_json(review.model_dump_json()) == review
    answered = review.replies[0].in_reply_to
    print(f"review {review.id}: {len(review.replies)} reply, answering a {type(answered).__name__}")
    # The field is verified_purchase; the data's key comes back as it was.
    assert review.verified_purchase and review.model_dump()["verified-purchase"]
    schema = models.Review.model_json_schema()
    schema = schema.get("$defs", {}).get("Review", schema)  # Review refers to itself: a $ref
    rating = schema["properties"]["rating"]
    print(
        f"{schema['title']} JSON Schema: rating {rating['minimum']} to {rating['maximum']} "
        f"({rating['description']}), keys {', '.join(schema['properties'])}"
    )
    try:
        models.Review.model_validate({**REVIEW, "rating": 6})
    except ValidationError as exc:
        print(f"review rated 6 rejected: {exc.errors()[0]['msg']}")
    else:
        print("a review rated 6 was accepted, but ratings go from 1 to 5", file=sys.stderr)
        return 1
    try:
        models.Order.model_validate(BAD_ORDER)
    except ValidationError as exc:
        error = exc.errors()[0]
        print(f"bad order rejected: {'.'.join(map(str, error['loc']))}: {error['msg']}")
        return 0
    print("bad order was accepted, but its status is not an allowed option", file=sys.stderr)
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1])))
