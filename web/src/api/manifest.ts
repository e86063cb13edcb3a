// GET /api/manifest: the catalogue the order screens are drawn from.
import { asList, asObject, num, str } from './decode.ts';

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
  color?: string | undefined;
}

export interface Category {
  id: string;
  parentId?: string | undefined;
  name: string;
  headerImage?: string | undefined;
  headerText?: string | undefined;
  backgroundColor?: string | undefined;
  backgroundImage?: string | undefined;
  thumbnailImage?: string | undefined;
  price?: number | undefined;
}

export interface Product {
  id: string;
  categoryId?: string | undefined;
  name?: string | undefined;
  price?: number | undefined;
  headerImage?: string | undefined;
  thumbnailImage?: string | undefined;
  backgroundColor?: string | undefined;
  backgroundImage?: string | undefined;
  productImage?: string | undefined;
  configureRegion?: Region | undefined;
}

export interface Manifest {
  backgroundColor?: string | undefined;
  backgroundImage?: string | undefined;
  categories: Category[];
  products: Product[];
}

export function decodeRegion(v: unknown): Region {
  const o = asObject(v, 'configureRegion');
  return {
    x: num(o, 'x') ?? 0,
    y: num(o, 'y') ?? 0,
    width: num(o, 'width') ?? 0,
    height: num(o, 'height') ?? 0,
    color: str(o, 'color'),
  };
}

export function decodeCategory(v: unknown): Category {
  const o = asObject(v, 'category');
  return {
    id: str(o, 'id') ?? '',
    parentId: str(o, 'parentId'),
    name: str(o, 'name') ?? '',
    headerImage: str(o, 'headerImage'),
    headerText: str(o, 'headerText'),
    backgroundColor: str(o, 'backgroundColor'),
    backgroundImage: str(o, 'backgroundImage'),
    thumbnailImage: str(o, 'thumbnailImage'),
    price: num(o, 'price'),
  };
}

export function decodeProduct(v: unknown): Product {
  const o = asObject(v, 'product');
  return {
    id: str(o, 'id') ?? '',
    categoryId: str(o, 'categoryId'),
    name: str(o, 'name'),
    price: num(o, 'price'),
    headerImage: str(o, 'headerImage'),
    thumbnailImage: str(o, 'thumbnailImage'),
    backgroundColor: str(o, 'backgroundColor'),
    backgroundImage: str(o, 'backgroundImage'),
    productImage: str(o, 'productImage'),
    configureRegion: o.configureRegion == null ? undefined : decodeRegion(o.configureRegion),
  };
}

export function decodeManifest(v: unknown): Manifest {
  const o = asObject(v, 'manifest');
  return {
    backgroundColor: str(o, 'backgroundColor'),
    backgroundImage: str(o, 'backgroundImage'),
    categories: asList(o.categories, decodeCategory, 'categories'),
    products: asList(o.products, decodeProduct, 'products'),
  };
}
