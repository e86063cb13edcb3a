import { useLoaderData, useParams } from 'react-router';
import type { Manifest } from '../api/manifest.ts';
import { money } from '../shared/format.ts';
import { BackButton, TouchTile } from '../shared/widgets.tsx';
import { backdrop } from './catalogue.ts';

export function CategoryScreen() {
  const manifest = useLoaderData<Manifest>();
  const { id } = useParams();
  const category = id
    ? manifest.categories.find((c) => c.id === id)
    : manifest.categories.find((c) => !c.parentId);
  if (!category) {
    return (
      <main className="screen screen--center">
        <h1>Category not found</h1>
        <BackButton />
      </main>
    );
  }
  const subs = manifest.categories.filter((c) => c.parentId === category.id);
  const products = manifest.products.filter((p) => p.categoryId === category.id);
  return (
    <main className="screen catalogue" style={backdrop(category, manifest)}>
      {category.headerImage && <img className="header-image" src={category.headerImage} alt="" />}
      {category.headerText && <h1 className="catalogue__heading">{category.headerText}</h1>}
      <div className="tiles">
        {subs.map((c) => (
          <TouchTile key={c.id} to={`/order/categories/${c.id}`}>
            {typeof c.price === 'number' && <span className="price-badge">{money(c.price)}</span>}
            <img src={c.thumbnailImage ?? '/placeholder-image.jpg'} alt="" />
            <span className="tile__name">{c.name.toUpperCase()}</span>
          </TouchTile>
        ))}
        {products.map((p) => (
          <TouchTile key={p.id} to={`/order/products/${p.id}`} label={p.name ?? 'product'}>
            {p.thumbnailImage && <img src={p.thumbnailImage} alt="" />}
          </TouchTile>
        ))}
      </div>
      <footer className="bottom-bar">
        <BackButton />
      </footer>
    </main>
  );
}
