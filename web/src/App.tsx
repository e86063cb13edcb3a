import type { RouteObject } from 'react-router';
import { Registration } from './enrolment/Registration.tsx';
import { Attract } from './ordering/Attract.tsx';
import { manifestLoader } from './ordering/catalogue.ts';
import { CategoryScreen } from './ordering/CategoryScreen.tsx';
import { NameEntry } from './ordering/NameEntry.tsx';
import { OrderFrame } from './ordering/OrderFrame.tsx';
import { ProductScreen } from './ordering/ProductScreen.tsx';
import { ThankYou } from './ordering/ThankYou.tsx';
import { OrderDetails } from './printkiosk/OrderDetails.tsx';
import { OrderEntry } from './printkiosk/OrderEntry.tsx';
import { PrintFrame } from './printkiosk/PrintFrame.tsx';
import { Setup } from './setup/Setup.tsx';
import { ErrorScreen } from './shared/ErrorScreen.tsx';
import { GettingReady } from './shared/GettingReady.tsx';
import { StartScreen } from './StartScreen.tsx';

export const routes: RouteObject[] = [
  {
    errorElement: <ErrorScreen />,
    hydrateFallbackElement: <main className="screen screen--center"><p>Loading...</p></main>,
    children: [
      { path: '/', element: <StartScreen /> },
      { path: '/registration', element: <Registration /> },
      { path: '/setup', element: <Setup /> },
      { path: '/getting-ready', element: <GettingReady /> },
      {
        path: '/order',
        element: <OrderFrame />,
        children: [
          { index: true, element: <Attract /> },
          { path: 'name-entry', element: <NameEntry /> },
          { path: 'categories/:id?', element: <CategoryScreen />, loader: manifestLoader },
          { path: 'products/:id?', element: <ProductScreen />, loader: manifestLoader },
          { path: 'thank-you', element: <ThankYou /> },
        ],
      },
      {
        path: '/print',
        element: <PrintFrame />,
        children: [
          { index: true, element: <OrderEntry /> },
          { path: 'order/:kioskNumber?/:orderId', element: <OrderDetails /> },
        ],
      },
    ],
  },
];
